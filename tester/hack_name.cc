#include "tester/hack_name.h"

namespace vok {

std::string hack_name(std::string_view upload_path) {
  std::string_view rest = upload_path;
  if (!rest.empty()) rest.remove_prefix(1);
  size_t slash = rest.rfind('\\');
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  size_t dot = rest.find('.');
  if (dot != std::string_view::npos) rest = rest.substr(0, dot);
  std::string name(rest);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::vector<std::string> hack_list_lines(std::string_view contents) {
  constexpr size_t kLineMax = 255;
  constexpr char kCtrlZ = 26;
  // Text-file end: the end of the data or a Ctrl-Z.
  size_t end = contents.find(kCtrlZ);
  if (end == std::string_view::npos) end = contents.size();

  std::vector<std::string> lines;
  size_t pos = 0;
  do {
    size_t stop = pos;
    while (stop < end && contents[stop] != '\r' && contents[stop] != '\n') ++stop;
    lines.emplace_back(contents.substr(pos, std::min(stop - pos, kLineMax)));
    pos = stop;
    if (pos < end && contents[pos] == '\r') ++pos;
    if (pos < end && contents[pos] == '\n') ++pos;
  } while (pos < end);
  return lines;
}

bool hack_list_matches(std::string_view contents, std::string_view name) {
  if (name.empty()) return false;
  for (const std::string& line : hack_list_lines(contents)) {
    if (line == name) return true;
  }
  return false;
}

}  // namespace vok
