// Placeholder until recognition lands.
#include "tester/kinds.h"

#include "tester/config.h"

namespace vok {

const KindCommands& commands_for(std::string_view) {
  static const KindCommands none{"non"};
  return none;
}
const std::string& tool_path(const TesterConfig& c, Tool) { return c.ZIPPATH; }
Recognition recognise_bytes(std::string_view, int64_t, std::string_view, std::string_view) {
  return {};
}
bool tools_configured(const TesterConfig&, std::string_view) { return false; }
bool recognise_kind(std::string_view) { return true; }

}  // namespace vok
