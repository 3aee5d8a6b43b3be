#include "host/cmdtail.h"

namespace host {

std::string cut_tail(std::string_view args) {
  return std::string(args.substr(0, kMaxTail));
}

std::vector<std::string> split_tail(std::string_view tail) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = tail.size();
  while (i < n) {
    while (i < n && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = tail[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < n && tail[i + 1] == '"') {
            arg += '"';
            i += 2;
            continue;
          }
          quoted = false;
          ++i;
          continue;
        }
        arg += c;
        ++i;
      } else {
        if (c == ' ' || c == '\t') break;
        if (c == '"') {
          quoted = true;
          ++i;
          continue;
        }
        arg += c;
        ++i;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace host
