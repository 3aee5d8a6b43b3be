// VOKQUO.LOG in BBSDIR: rotated to VOKQUO.OLD past LOGSIZE at the start of a
// run (once, when nodes start together), one line per call, each written
// whole so that lines of runs on other nodes never break into it. A log that
// cannot be written never stops a run: the console says so once.
#pragma once
#include <string_view>

namespace vok {

// Forms the log paths, rotates past log_limit, writes the four-line header
// naming the upload.
void start_log(std::string_view upload_path);
// Opens the log, appends the text and CR LF, closes it. Reports nothing.
void log_line(std::string_view text);

}  // namespace vok
