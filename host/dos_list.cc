// Listings by d_type. A file system that reports no type costs one lstat for
// that entry only.
#include "host/dos_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "host/dos_error.h"
#include "host/dos_internal.h"
#include "host/drives.h"

namespace host {

void NameList::clear() {
  names_.clear();
  at_.clear();
}

bool NameList::push_back(std::string_view name, bool directory, std::string_view host_name,
                         bool regular) {
  const bool own = !host_name.empty() && host_name != name;
  if (names_.size() + name.size() + host_name.size() + 2 > kOffset) return false;
  at_.push_back(static_cast<uint32_t>(names_.size()) | (directory ? kDir : 0) |
                (own ? kHostName : 0) | (regular && !directory ? kRegular : 0));
  names_.append(name);
  names_.push_back('\0');
  if (own) {
    names_.append(host_name);
    names_.push_back('\0');
  }
  return true;
}

std::string_view NameList::host_name_at(uint32_t a) const {
  const std::string_view shown = name_at(a);
  if (!(a & kHostName)) return shown;
  return names_.data() + (a & kOffset) + shown.size() + 1;
}

void NameList::sort_find_first(size_t from) {
  if (from >= at_.size()) return;
  auto upper = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 32) : u;
  };
  std::sort(at_.begin() + static_cast<std::ptrdiff_t>(from), at_.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = name_at(a), y = name_at(b);
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i)
      if (upper(x[i]) != upper(y[i])) return upper(x[i]) < upper(y[i]);
    if (x.size() != y.size()) return x.size() < y.size();
    return host_name_at(a) < host_name_at(b);
  });
}

std::vector<NameEntry> NameList::entries() const {
  std::vector<NameEntry> out;
  out.reserve(size());
  for (Ref r : *this) out.push_back({std::string(r.name), r.directory});
  return out;
}

namespace {

// One read of a directory with getdents64 into a buffer of our own: the
// open, the reads and the close, and nothing of opendir's checks.
class DirReader {
 public:
  explicit DirReader(int fd) : fd_(fd) {}
  ~DirReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  int fd() const { return fd_; }
  // The next entry, "." and ".." included; nullptr at the end or on an error.
  const dirent64* next() {
    if (at_ >= got_) {
      const ssize_t n = getdents64(fd_, buf_, sizeof buf_);
      if (n <= 0) return nullptr;
      got_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* de = reinterpret_cast<const dirent64*>(buf_ + at_);
    at_ += de->d_reclen;
    return de;
  }

 private:
  int fd_;
  alignas(dirent64) char buf_[32768];
  size_t got_ = 0, at_ = 0;
};

enum class Kind { kDir, kRegular, kOther };

Kind kind_of(int dirfd, const dirent64* de) {
  if (de->d_type == DT_DIR) return Kind::kDir;
  if (de->d_type == DT_REG) return Kind::kRegular;
  if (de->d_type != DT_UNKNOWN) return Kind::kOther;
  struct stat st;
  if (fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
  return S_ISDIR(st.st_mode) ? Kind::kDir : S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
}

// Reads the current directory once into `out` (its first `keep` entries
// kept), in find-first order; with `remove_files` every entry that is not a
// directory is unlinked once the reading is done and left out.
uint16_t read_here(bool remove_files, NameList* out, std::string* dir_host) {
  *dir_host = detail::current_host_dir();
  if (dir_host->empty()) return kDosInvalidDrive;
  const int fd = detail::open_current_dir(*dir_host);
  if (fd < 0) return kDosPathNotFound;
  auto d = std::make_unique<DirReader>(fd);
  // A root shows what its view shows (drives.h).
  const bool in_root = detail::is_drive_root(*dir_host);
  const size_t first = out->size();
  std::string files;  // host names to unlink, each followed by a NUL
  bool fits = true;
  while (const dirent64* de = d->next()) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (in_root && root_view().hides(n)) continue;
    const Kind kind = kind_of(fd, de);
    const bool dir = kind == Kind::kDir;
    if (remove_files && !dir) {
      files.append(n);
      files.push_back('\0');
      continue;
    }
    const std::string shown = detail::shown_name(in_root ? root_view().shown_as(std::string(n)) : n);
    fits = fits && out->push_back(shown, dir, n, kind == Kind::kRegular);
  }
  for (size_t at = 0; at < files.size(); at = files.find('\0', at) + 1)
    unlinkat(fd, files.c_str() + at, 0);
  d.reset();
  if (!fits) return kDosNotEnoughMemory;
  out->sort_find_first(first);
  return kDosOk;
}

}  // namespace

uint16_t dos_list_here(NameList* out) {
  out->clear();
  const std::string dir_host = detail::current_host_dir();
  if (!dir_host.empty() && !detail::is_drive_root(dir_host)) {
    out->push_back(".", true);
    out->push_back("..", true);
  }
  std::string listed_dir;
  if (uint16_t e = read_here(false, out, &listed_dir)) {
    out->clear();
    return e;
  }
  return out->empty() ? kDosNoMoreFiles : kDosOk;
}

size_t dos_count_here(size_t at_most) {
  const std::string dir_host = detail::current_host_dir();
  if (dir_host.empty()) return 0;
  const int fd = detail::open_current_dir(dir_host);
  if (fd < 0) return 0;
  auto d = std::make_unique<DirReader>(fd);
  const bool in_root = detail::is_drive_root(dir_host);
  size_t n = in_root ? 0 : 2;
  while (n < at_most) {
    const dirent64* de = d->next();
    if (de == nullptr) break;
    std::string_view name = de->d_name;
    if (name != "." && name != ".." && !(in_root && root_view().hides(name))) ++n;
  }
  return std::min(n, at_most);
}

uint16_t dos_delete_files(std::vector<NameEntry>* subdirs) {
  subdirs->clear();
  NameList listed;
  std::string dir_host;
  if (uint16_t e = read_here(true, &listed, &dir_host)) return e;
  *subdirs = listed.entries();
  return kDosOk;
}

}  // namespace host
