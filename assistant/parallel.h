// The unattended batch: up to N testers at once over SOURCEDIR (or this
// host's part of it), each file sorted as the serial batch sorts it when its
// tester ends; a progress line instead of the pauses, a summary, a CSV report.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "assistant/host_options.h"

namespace vok::term {

struct FileResult {
  std::string name;
  bool done = false;
  uint16_t code = 0;
  std::string verdict;  // passed, failed, interrupted
  std::string place;    // where the file is now, or what became of it
  double seconds = 0;
  std::string signatures;  // what the scanner found, from the tester's record
};

// Returns the exit code: 0 when every file was tested and sorted, 1 when the
// batch could not run, was interrupted or the report could not be written.
int parallel_batch(const TermOptions& o);

// "12 of 2000 done, 11 passed, 1 failed, 14.2 files/s, 2:20 left"
std::string progress_line(int done, int total, int passed, int failed, double elapsed);
// The signatures a tester's audit record names, each once, joined by ";".
std::string record_signatures(std::string_view record);
// One CSV field: quoted when it holds a comma, a quote or a line end.
std::string csv_field(std::string_view s);
std::string csv_row(const FileResult& r);

}  // namespace vok::term
