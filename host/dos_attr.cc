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

// -1 when nothing is stored.
int stored_bits(const std::string& path) {
  unsigned char b = 0;
  ssize_t n = lgetxattr(path.c_str(), kXattr, &b, 1);
  return n == 1 ? b : -1;
}

bool store_bits(const std::string& path, uint8_t bits) {
  unsigned char b = bits;
  if (lsetxattr(path.c_str(), kXattr, &b, 1, 0) == 0) return true;
  // A file system without user xattrs keeps only what the mode can hold.
  return errno == ENOTSUP;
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
  int b = stored_bits(path);
  uint8_t a =
      b < 0 ? kAttrArchive : static_cast<uint8_t>(b & (kAttrHidden | kAttrSystem | kAttrArchive));
  if ((st.st_mode & S_IWUSR) == 0) a |= kAttrReadOnly;
  return a;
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
  // Only root may write an extended attribute of a file without its write
  // bit: the bits are stored while the file is writable, then the mode is set.
  mode_t mode = st.st_mode & 07777;
  mode_t writable = mode | S_IWUSR;
  mode_t want = (attr & kAttrReadOnly) ? (mode & ~S_IWUSR) : writable;
  // Nothing stored reads as archive alone: a write that changes nothing is skipped.
  const int had = stored_bits(path);
  const uint8_t bits = attr & (kAttrHidden | kAttrSystem | kAttrArchive);
  if (want == mode &&
      bits == (had < 0 ? kAttrArchive : (had & (kAttrHidden | kAttrSystem | kAttrArchive))))
    return kDosOk;
  if (writable != mode && chmod(path.c_str(), writable) != 0) return dos_error_from_errno(errno);
  bool stored = store_bits(path, attr & (kAttrHidden | kAttrSystem | kAttrArchive));
  int store_errno = errno;
  if (want != writable && chmod(path.c_str(), want) != 0) return dos_error_from_errno(errno);
  if (!stored) return dos_error_from_errno(store_errno);
  return kDosOk;
}

void mark_archive(const std::string& path) {
  int b = stored_bits(path);
  if (b >= 0 && !(b & kAttrArchive)) store_bits(path, static_cast<uint8_t>(b | kAttrArchive));
}

}  // namespace host::detail
