#pragma once

namespace vok {

// The whole test run. It never returns: the driver alone ends the run, with
// the code the board's exit contract gives the outcome of the last step.
int run_tester(int argc, char** argv);

}  // namespace vok
