// Listings by d_type. A file system that reports no type costs one lstat for
// that entry only.
#include "host/dos_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/dos_error.h"
#include "host/dos_internal.h"
#include "host/drives.h"

namespace host {

namespace {

struct Listed {
  NameEntry entry;
  std::string key;     // the shown name in capitals: the find-first order
  std::string actual;  // host name, for the tie
};

bool is_directory(int dirfd, const dirent* de) {
  if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
  struct stat st;
  return fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Reads the current directory once; with `remove_files` every entry that is
// not a directory is unlinked on the way and left out.
uint16_t read_here(bool remove_files, std::vector<Listed>* out, std::string* dir_host) {
  *dir_host = detail::current_host_dir();
  if (dir_host->empty()) return kDosInvalidDrive;
  int fd = open(dir_host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kDosPathNotFound;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return kDosPathNotFound;
  }
  // A root shows what its view shows (drives.h).
  const bool in_root = detail::is_drive_root(*dir_host);
  std::vector<std::string> files;  // unlinked once the reading is done
  while (dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (in_root && root_view().hides(n)) continue;
    const bool dir = is_directory(fd, de);
    if (remove_files && !dir) {
      files.emplace_back(n);
      continue;
    }
    Listed l;
    l.actual = std::string(n);
    l.entry.name = detail::shown_name(in_root ? root_view().shown_as(l.actual) : l.actual);
    l.entry.directory = dir;
    l.key = detail::upper_ascii(l.entry.name);
    out->push_back(std::move(l));
  }
  for (const std::string& f : files) unlinkat(fd, f.c_str(), 0);
  closedir(d);
  std::sort(out->begin(), out->end(), [](const Listed& a, const Listed& b) {
    return a.key != b.key ? a.key < b.key : a.actual < b.actual;
  });
  return kDosOk;
}

}  // namespace

uint16_t dos_list_here(std::vector<NameEntry>* out) {
  out->clear();
  std::vector<Listed> listed;
  std::string dir_host;
  if (uint16_t e = read_here(false, &listed, &dir_host)) return e;
  if (!detail::is_drive_root(dir_host)) {
    out->push_back({".", true});
    out->push_back({"..", true});
  }
  for (Listed& l : listed) out->push_back(std::move(l.entry));
  return out->empty() ? kDosNoMoreFiles : kDosOk;
}

size_t dos_count_here(size_t at_most) {
  const std::string dir_host = detail::current_host_dir();
  if (dir_host.empty()) return 0;
  int fd = open(dir_host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  const bool in_root = detail::is_drive_root(dir_host);
  size_t n = in_root ? 0 : 2;
  while (n < at_most) {
    dirent* de = readdir(d);
    if (de == nullptr) break;
    std::string_view name = de->d_name;
    if (name != "." && name != ".." && !(in_root && root_view().hides(name))) ++n;
  }
  closedir(d);
  return std::min(n, at_most);
}

uint16_t dos_delete_files(std::vector<NameEntry>* subdirs) {
  subdirs->clear();
  std::vector<Listed> listed;
  std::string dir_host;
  if (uint16_t e = read_here(true, &listed, &dir_host)) return e;
  for (Listed& l : listed) subdirs->push_back(std::move(l.entry));
  return kDosOk;
}

}  // namespace host
