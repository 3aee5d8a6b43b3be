// Pieces shared by the host layer's own files; nothing above host/ includes this.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host::detail {

// A DOS or host path taken apart, before anything is looked up.
struct ParsedPath {
  bool host = false;               // began with "/": a host path, used as it is
  std::string host_path;           // for host paths
  char drive = 0;                  // 'A'...'Z' when the path named one, else 0 (current drive)
  bool absolute = false;           // began (after the drive) with "\" or "/"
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
// That directory opened for reading its entries: through the handle held on
// it when there is one (no walk of the path), else by `dir_host`. -1 on failure.
int open_current_dir(const std::string& dir_host);

// Drive map (drives.cc). Letters are upper case.
void load_drive_map();
const std::string* root_of(char letter);
// True for a drive's root directory (host path), and for "/".
bool is_drive_root(const std::string& host_dir);

// Attributes (dos_attr.cc). `st` is the entry's lstat; `path` its host path.
uint8_t attr_of(const std::string& path, const struct stat& st);
uint16_t set_attr_at(const std::string& path, const struct stat& st, uint8_t attr);
// The same for a regular file open on `fd` (`st` its look), a refusal ignored:
// the attributes it is left with.
uint8_t set_attr_fd(int fd, const struct stat& st, uint8_t attr);
// Sets the archive bit when the file carries stored attributes without it.
void mark_archive(const std::string& path);
bool is_read_only(const std::string& path, const struct stat& st);

// Name index (name_index.cc): a directory's host names keyed by their shown
// form in capitals, in find-first order.
using NameSet = std::set<std::pair<std::string, std::string>>;
std::string fold_key(std::string_view host_name);
// Every name of the directory but "." and "..", read now.
bool each_name(int dirfd, const std::function<void(std::string_view)>& take);
bool read_names(int dirfd, NameSet* out);
// The directory's index, current as of this call; valid until the next call
// into the index. nullptr where the directory cannot be indexed.
const NameSet* indexed_names(int dirfd, const struct stat& dir_st);
// After an index answered with a name that is not there.
void forget_index(const struct stat& dir_st);

// The held current-directory handles are opened again on next use: after a
// child ran, or a directory was renamed or removed, the names they were
// opened by may lead elsewhere.
void forget_dir_handles();

}  // namespace host::detail
