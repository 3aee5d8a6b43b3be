// Pure path handling: parsing DOS paths, the names DOS shows, wildcard matching.
#include <cctype>

#include "host/dos_internal.h"

namespace host::detail {

ParsedPath parse_path(std::string_view path) {
  ParsedPath p;
  if (!path.empty() && path[0] == '/') {
    p.host = true;
    p.host_path = std::string(path);
    return p;
  }
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    p.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    path.remove_prefix(2);
  }
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) p.absolute = true;
  p.comps = split_components(path);
  return p;
}

std::vector<std::string> split_components(std::string_view path) {
  // DOS takes both separators; empty components (doubled separators) are dropped.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != '\\' && path[j] != '/') ++j;
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> split_host(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> normalise(std::vector<std::string> base,
                                   const std::vector<std::string>& comps) {
  for (const std::string& c : comps) {
    if (c == ".") continue;
    if (c == "..") {
      if (!base.empty()) base.pop_back();
      continue;
    }
    base.push_back(c);
  }
  return base;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool dos_cannot_hold(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

std::string shown_name(std::string_view host_name) {
  std::string out(host_name);
  for (char& c : out)
    if (dos_cannot_hold(static_cast<unsigned char>(c))) c = '_';
  return out;
}

bool valid_dos_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '/' || dos_cannot_hold(static_cast<unsigned char>(c))) return false;
  return true;
}

bool has_wildcards(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

namespace {

bool glob(std::string_view p, std::string_view n) {
  // Iterative glob with one backtrack point: linear enough for file names.
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::string p = upper_ascii(pattern);
  if (p == "*.*" || p == "*" || p == "????????.???") return true;
  const std::string n = upper_ascii(name);
  if (glob(p, n)) return true;
  // DOS: an empty extension satisfies ".*" (and a trailing "." asks for none).
  if (n.find('.') == std::string::npos) {
    if (p.size() >= 2 && p.ends_with(".*")) return glob(std::string_view(p).substr(0, p.size() - 2), n);
    if (p.size() >= 1 && p.back() == '.') return glob(std::string_view(p).substr(0, p.size() - 1), n);
  }
  return false;
}

}  // namespace host::detail

namespace host {

bool dos_wildcard_match(std::string_view pattern, std::string_view name) {
  return detail::wildcard_match(pattern, name);
}

}  // namespace host

namespace host {

std::string dos_name_key(std::string_view host_name) {
  return detail::upper_ascii(detail::shown_name(host_name));
}

}  // namespace host
