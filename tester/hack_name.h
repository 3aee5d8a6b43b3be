// The hack list's pure parts: the name looked for, and the lines as the
// check reads them from the list file.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vok {

// The upload's base name: everything up to the last backslash dropped (the
// first character always goes), cut before the first ".", a-z in capitals.
std::string hack_name(std::string_view upload_path);

// The lines of a hack list file in the order they are compared. A line ends
// at CR LF (a lone CR or LF also ends it: lists edited on the host); a Ctrl-Z
// or the end of the file ends the list. Only the first 255 characters of a
// line count. The first line is always read, so an empty file yields one
// empty line.
std::vector<std::string> hack_list_lines(std::string_view contents);

// True when some line equals the name exactly. An empty line matches
// nothing, not even the empty name of an upload called ".ZIP".
bool hack_list_matches(std::string_view contents, std::string_view name);

}  // namespace vok
