// Pieces shared by the host layer's own files; nothing above host/ includes this.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::detail {

// A DOS or host path taken apart, before anything is looked up.
struct ParsedPath {
  bool host = false;       // began with "/": a host path, used as it is
  std::string host_path;   // for host paths
  char drive = 0;          // 'A'...'Z' when the path named one, else 0 (current drive)
  bool absolute = false;   // began (after the drive) with "\" or "/"
  std::vector<std::string> comps;  // raw components, "." and ".." kept
};
ParsedPath parse_path(std::string_view path);
// Components between "\" and "/" separators, empty ones dropped.
std::vector<std::string> split_components(std::string_view path);
// The same for host paths, where only "/" separates ("\\" is part of a name).
std::vector<std::string> split_host(std::string_view path);

// Lexical "." and ".." on top of a base; ".." stops at the root.
std::vector<std::string> normalise(std::vector<std::string> base,
                                   const std::vector<std::string>& comps);

std::string upper_ascii(std::string_view s);
// The name as DOS shows it: characters DOS cannot hold become "_".
std::string shown_name(std::string_view host_name);
bool dos_cannot_hold(unsigned char c);
// A name a DOS program could create: no \ / : * ? " < > | and no control character.
bool valid_dos_name(std::string_view name);
bool has_wildcards(std::string_view s);
// DOS-style, case-insensitive: "*" any run, "?" one character; "*.*" and
// "????????.???" match every name; "NAME.*" also matches "NAME".
bool wildcard_match(std::string_view pattern, std::string_view name);

// Host directory of the current drive's current directory ("" when unmapped).
std::string current_host_dir();

// Drive map (drives.cc). Letters are upper case.
void load_drive_map();
const std::string* root_of(char letter);

// Attributes (dos_attr.cc). `st` is the entry's lstat; `path` its host path.
uint8_t attr_of(const std::string& path, const struct stat& st);
uint16_t set_attr_at(const std::string& path, const struct stat& st, uint8_t attr);
// Sets the archive bit when the file carries stored attributes without it.
void mark_archive(const std::string& path);
bool is_read_only(const std::string& path, const struct stat& st);

}  // namespace host::detail
