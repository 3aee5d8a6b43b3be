// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void choose_workspace() {}
void reject_no_space() { end_run(0); }

}  // namespace vok
