#include "host/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"

namespace host {

namespace {

uint16_t read_all(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return dos_error_from_errno(errno);
    if (n == 0) return kDosOk;
    out->append(buf, static_cast<size_t>(n));
  }
}

uint16_t write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return dos_error_from_errno(errno);
    if (w == 0) return kDosDiskFull;
    off += static_cast<size_t>(w);
  }
  return kDosOk;
}

// The user.* extended attributes (the DOS attribute byte among them).
void copy_xattrs(int from, int to) {
  ssize_t n = flistxattr(from, nullptr, 0);
  if (n <= 0) return;
  std::vector<char> names(static_cast<size_t>(n));
  n = flistxattr(from, names.data(), names.size());
  for (ssize_t i = 0; i < n;) {
    const char* name = names.data() + i;
    std::string_view nv(name);
    i += static_cast<ssize_t>(nv.size()) + 1;
    if (!nv.starts_with("user.")) continue;
    ssize_t len = fgetxattr(from, name, nullptr, 0);
    if (len < 0) continue;
    std::vector<char> value(static_cast<size_t>(len));
    len = fgetxattr(from, name, value.data(), value.size());
    if (len >= 0) fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0);
  }
}

}  // namespace

uint16_t dos_rewrite_file(std::string_view path,
                          const std::function<uint16_t(std::string* contents)>& edit) {
  std::string target;
  if (uint16_t e = dos_resolve(path, &target)) return e;
  int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? uint16_t{kDosFileNotFound} : dos_error_from_errno(errno);
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return kDosAccessDenied;
  }
  if (detail::is_read_only(target, st)) {
    ::close(in);
    return kDosAccessDenied;
  }
  std::string contents;
  uint16_t err = read_all(in, &contents);
  if (!err) err = edit(&contents);
  if (err) {
    ::close(in);
    return err;
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string tmp = (dir == "/" ? "" : dir) + "/.vokrw.XXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return dos_error_from_errno(errno);
  }
  err = write_all(out, contents);
  if (!err && fchmod(out, st.st_mode & 07777) != 0) err = dos_error_from_errno(errno);
  if (!err) {
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
      // Not ours to give away: the new file keeps our owner, as a copy would.
    }
    copy_xattrs(in, out);
    if (fsync(out) != 0) err = dos_error_from_errno(errno);
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = dos_error_from_errno(errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = dos_error_from_errno(errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return kDosOk;
}

uint16_t dos_can_rewrite(std::string_view path) {
  std::string target;
  if (uint16_t e = dos_resolve(path, &target)) return e;
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? uint16_t{kDosFileNotFound} : dos_error_from_errno(errno);
  struct stat st;
  const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!plain || detail::is_read_only(target, st)) return kDosAccessDenied;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  // The new copy is made beside the old one.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return kDosAccessDenied;
  return kDosOk;
}

}  // namespace host
