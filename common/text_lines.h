// Lines of a tool's output or a file's text, as the programs read them: cut
// at each LF, one CR before it left off, the last line whether or not it ends.
#pragma once
#include <cstddef>
#include <string_view>

namespace vok {

// The line at *pos into *line, *pos moved past it; false once the text is done.
inline bool next_line(std::string_view text, size_t* pos, std::string_view* line) {
  if (*pos >= text.size()) return false;
  size_t nl = text.find('\n', *pos);
  if (nl == std::string_view::npos) nl = text.size();
  *line = text.substr(*pos, nl - *pos);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  *pos = nl + 1;
  return true;
}

}  // namespace vok
