#include "common/names.h"

namespace vok {

std::string shown(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return s;
}

std::string for_command(std::string_view name) {
  // A tab splits arguments on the host as a blank does.
  if (name.find_first_of(" \t\"|<>") == std::string_view::npos) return std::string(name);
  // Inside quotes a quote is written twice, as the interpreter's splitter reads it.
  std::string q = "\"";
  for (char c : name) {
    if (c == '"')
      q += "\"\"";
    else
      q += c;
  }
  q += '"';
  return q;
}

}  // namespace vok
