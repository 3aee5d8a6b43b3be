// VOKQUO.LOG in BBSDIR: rotated by size at the start of a run, one line per call.
#pragma once
#include <string_view>

namespace vok {

// Forms the log paths, rotates past log_limit, writes the four-line header
// naming the upload.
void start_log(std::string_view upload_path);
// Opens the log, appends the text and CR LF, closes it. Reports nothing.
void log_line(std::string_view text);

}  // namespace vok
