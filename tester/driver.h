#pragma once

namespace vok {

// The whole test run; returns only for the end of a passed run's code paths
// that the driver itself ends (stages end the process on their own).
int run_tester(int argc, char** argv);

}  // namespace vok
