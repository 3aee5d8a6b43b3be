// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void expand_archive(std::string_view) {}

}  // namespace vok
