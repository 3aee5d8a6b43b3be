// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void wipe_tree(std::string_view, bool, unsigned char) {}
void clear_workspace() {}

}  // namespace vok
