// Names that come from outside (the upload's path, names found in a workspace).
#pragma once
#include <string>
#include <string_view>

namespace vok {

// The name as it may reach the log, the console and the caller: control
// characters (00h-1Fh, 7Fh) shown as "?", so no forged log lines and no
// escape sequences.
std::string shown(std::string_view name);

// The name as it may be put into a command line: wrapped in double quotes when
// it holds a blank (or a tab), a double quote or one of | < >. Ordinary names
// pass unchanged.
std::string for_command(std::string_view name);

}  // namespace vok
