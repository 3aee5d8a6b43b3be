// The test run as a board starts it: VOKQUO.EXE with the upload's full path
// (and a port digit). The driver makes the run's state, takes the steps in
// their fixed order and is the one place where a run ends: each stage hands
// back its outcome (outcome.h), and the driver turns the first that does not
// go on into the exit code the board's exit contract (contract.h) gives it,
// after the console and the caller's link are flushed.
#pragma once

namespace vok {

// The whole test run. It never returns: the process ends with the run's code.
int run_tester(int argc, char** argv);

}  // namespace vok
