// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void remove_configured_files(std::string_view) {}
void add_configured_files(std::string_view) {}

}  // namespace vok
