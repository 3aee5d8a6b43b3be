// The host options of VOKQUO.EXE: --help, --version, --check [PATH].
#pragma once
#include <string>
#include <vector>

namespace vok {

// params[0] begins with "--". Returns the exit code.
int run_host_option(const std::vector<std::string>& params);

}  // namespace vok
