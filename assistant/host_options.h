// VOKTERM.EXE's host options: --help, --version, --check, and the unattended
// batch (--jobs N, --report FILE, --shard K/M). A first parameter beginning
// with "--" is one of them; every other command line is VOKTERM's own.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vok::term {

struct TermOptions {
  enum Action { kHelp, kVersion, kCheck, kBatch };
  Action action = kBatch;
  int jobs = 1;
  std::string report;  // host path of the CSV; empty: none
  int shard = 1;       // this host's part, 1 to shards
  int shards = 1;
};

inline constexpr int kMaxJobs = 256;

// params[0] begins with "--". False, with *err, on a command line that is none.
bool parse_term_options(const std::vector<std::string>& params, TermOptions* out, std::string* err);

// The part of M a file belongs to, 1 to M, from its name alone: every host
// that lists the file base gets the same answer whenever it lists it, while
// the other parts' files are leaving it.
int shard_of(std::string_view name, int shards);

// Runs the option and returns the exit code.
int run_term_option(const std::vector<std::string>& params);

}  // namespace vok::term
