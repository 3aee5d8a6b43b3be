// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void strip_comment(std::string_view) {}
void add_new_comment(std::string_view) {}

}  // namespace vok
