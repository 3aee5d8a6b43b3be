// DOS attributes on a POSIX file system. Read-only is the owner's write bit
// (for files); hidden, system and archive, and a directory's read-only, live
// in one byte of an extended attribute. No byte stored means a fresh file: archive.
#include <sys/xattr.h>

#include <cerrno>

#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"

namespace host::detail {
namespace {

constexpr char kXattr[] = "user.vok.dosattr";

// Where a file's attributes are reached: by its path, or (cheaper: no walk
// from the root) by a descriptor open on it.
struct Inode {
  const std::string* path = nullptr;
  int fd = -1;
};

// -1 when nothing is stored.
int stored_bits(const Inode& n) {
  unsigned char b = 0;
  ssize_t got = n.fd >= 0 ? fgetxattr(n.fd, kXattr, &b, 1)
                          : lgetxattr(n.path->c_str(), kXattr, &b, 1);
  return got == 1 ? b : -1;
}

bool store_bits(const Inode& n, uint8_t bits) {
  unsigned char b = bits;
  int r = n.fd >= 0 ? fsetxattr(n.fd, kXattr, &b, 1, 0)
                    : lsetxattr(n.path->c_str(), kXattr, &b, 1, 0);
  if (r == 0) return true;
  // A file system without user xattrs keeps only what the mode can hold.
  return errno == ENOTSUP;
}

int change_mode(const Inode& n, mode_t mode) {
  return n.fd >= 0 ? fchmod(n.fd, mode) : chmod(n.path->c_str(), mode);
}

int stored_bits(const std::string& path) {
  return stored_bits(Inode{&path});
}
bool store_bits(const std::string& path, uint8_t bits) {
  return store_bits(Inode{&path}, bits);
}

uint8_t file_attr(int stored, mode_t mode) {
  uint8_t a = stored < 0 ? kAttrArchive
                         : static_cast<uint8_t>(stored & (kAttrHidden | kAttrSystem | kAttrArchive));
  if ((mode & S_IWUSR) == 0) a |= kAttrReadOnly;
  return a;
}

// A regular file's attributes set; *now is what they are afterwards, a
// refusal included.
uint16_t set_file_attr(const Inode& n, const struct stat& st, uint8_t attr, uint8_t* now) {
  // Only root may write an extended attribute of a file without its write
  // bit: the bits are stored while the file is writable, then the mode is set.
  mode_t mode = st.st_mode & 07777;
  mode_t writable = mode | S_IWUSR;
  mode_t want = (attr & kAttrReadOnly) ? (mode & ~S_IWUSR) : writable;
  // Nothing stored reads as archive alone: a write that changes nothing is skipped.
  const int had = stored_bits(n);
  const uint8_t bits = attr & (kAttrHidden | kAttrSystem | kAttrArchive);
  *now = file_attr(had, mode);
  if (want == mode &&
      bits == (had < 0 ? kAttrArchive : (had & (kAttrHidden | kAttrSystem | kAttrArchive))))
    return kDosOk;
  if (writable != mode) {
    if (change_mode(n, writable) != 0) return dos_error_from_errno(errno);
    *now = file_attr(had, writable);
  }
  bool stored = store_bits(n, bits);
  int store_errno = errno;
  if (stored) *now = file_attr(bits, writable);
  if (want != writable) {
    if (change_mode(n, want) != 0) return dos_error_from_errno(errno);
    *now |= kAttrReadOnly;
  }
  if (!stored) return dos_error_from_errno(store_errno);
  return kDosOk;
}

}  // namespace

uint8_t attr_of(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    int b = stored_bits(path);
    return static_cast<uint8_t>(
        kAttrDirectory |
        (b < 0 ? 0 : b & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
  }
  // Links and special files are never followed: a plain file to DOS.
  if (!S_ISREG(st.st_mode)) return kAttrArchive;
  return file_attr(stored_bits(path), st.st_mode);
}

bool is_read_only(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return (st.st_mode & S_IWUSR) == 0;  // the mode alone says it
  return (attr_of(path, st) & kAttrReadOnly) != 0;
}

uint16_t set_attr_at(const std::string& path, const struct stat& st, uint8_t attr) {
  if (attr & kAttrVolume) return kDosAccessDenied;
  if (S_ISDIR(st.st_mode)) {
    // A directory keeps its attributes in the byte; clearing read-only also
    // gives the owner back the write bit, so the tree can be emptied.
    if (!(attr & kAttrReadOnly) && (st.st_mode & S_IWUSR) == 0)
      chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    const uint8_t want = attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    const int had = stored_bits(path);
    if (want == (had < 0 ? 0 : had)) return kDosOk;  // nothing to write
    if (!store_bits(path, want)) return dos_error_from_errno(errno);
    return kDosOk;
  }
  if (attr & kAttrDirectory) return kDosAccessDenied;
  if (!S_ISREG(st.st_mode)) return kDosOk;  // nothing stored on a link or device
  uint8_t now = 0;
  return set_file_attr(Inode{&path}, st, attr, &now);
}

uint8_t set_attr_fd(int fd, const struct stat& st, uint8_t attr) {
  uint8_t now = 0;
  set_file_attr(Inode{nullptr, fd}, st, attr, &now);
  return now;
}

void mark_archive(const std::string& path) {
  int b = stored_bits(path);
  if (b >= 0 && !(b & kAttrArchive)) store_bits(path, static_cast<uint8_t>(b | kAttrArchive));
}

}  // namespace host::detail
