// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void check_hack_list() {}

}  // namespace vok
