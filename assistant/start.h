// VOKTERM's start: installer, usage screen or batch run, by the block and
// the parameters. Every path ends with exit code 0.
#pragma once
#include <string>
#include <vector>

namespace vok::term {

enum class StartChoice { kInstaller, kUsage, kBatch };

// The decision alone: unconfigured -> installer whatever the parameters;
// first parameter "C" or "c" -> installer; any parameter -> usage; none -> batch.
StartChoice choose_start(bool configured, const std::vector<std::string>& params);

[[noreturn]] void show_usage();
[[noreturn]] void vokterm_start(const std::vector<std::string>& params);

}  // namespace vok::term
