/*
 * Finds the end record in the file's last bytes, holds its counts and offsets against the file's
 * real layout, then walks the central directory header by header to collect the names. Each step
 * relies on the checks before it, and the first mismatch gives false. The outer function owns the
 * descriptor and empties the list on failure, so a caller never sees half a directory.
 */
#include "kit/zip_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kit/kit.h"

namespace kit {

namespace {

constexpr size_t kEndRecord = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kCentralHeader = 46;
// Beyond this the central directory is left to unzip: the kit holds no more.
constexpr int64_t kMaxCentral = int64_t{64} << 20;

uint32_t le16(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8;
}

// le16 returns an unsigned 32-bit value, so the shift cannot overflow a signed int: bytes 01 02 03
// 04 give 0x0201 | 0x0403 << 16 = 0x04030201.
uint32_t le32(const char* p) {
  return le16(p) | le16(p + 2) << 16;
}

bool plain_name(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

bool read_names(int fd, std::vector<std::string>* names) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t size = st.st_size;
  if (size < static_cast<int64_t>(kEndRecord)) return false;
  // With the longest comment the end record starts 22 + 65535 = 65557 bytes before the end; a
  // shorter file is read whole.
  const size_t tail_len =
      static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(kEndRecord + kMaxComment)));
  std::string tail(tail_len, '\0');
  const int64_t tail_at = size - static_cast<int64_t>(tail_len);
  if (!pread_all(fd, tail.data(), tail_len, tail_at)) return false;
  // The end record that closes the file exactly, its comment running to the
  // end; and no other signature behind it, however short: a reader that looks
  // from the very end (as unzip does) would meet that one first.
  const int64_t found = zip_end_record(tail, tail_at, size);
  if (found < 0) return false;
  const size_t at = static_cast<size_t>(found - tail_at);
  const char* e = tail.data() + at;
  if (memmem(e + 4, tail_len - at - 4, "PK\x05\x06", 4) != nullptr) return false;
  const uint32_t disk = le16(e + 4), cd_disk = le16(e + 6);
  const uint32_t here = le16(e + 8), total = le16(e + 10);
  const uint32_t cd_size = le32(e + 12), cd_at = le32(e + 16);
  // 0xffff and 0xffffffff are ZIP64's marks for a value kept elsewhere, so an archive of exactly
  // 65535 entries is declined too.
  if (disk != 0 || cd_disk != 0 || here != total || total == 0 || total == 0xffff ||
      cd_size == 0xffffffff || cd_at == 0xffffffff)
    return false;
  const int64_t end_at = tail_at + static_cast<int64_t>(at);
  // A ZIP64 locator is 20 bytes long and sits right before the end record; nearer the file's start
  // there is no room for one.
  if (end_at >= 20) {
    char loc[4];
    if (!pread_all(fd, loc, 4, end_at - 20)) return false;
    if (std::memcmp(loc, "PK\x06\x07", 4) == 0) return false;  // ZIP64
  }
  // Added in 64 bits, as two 32-bit fields could wrap. The size cap comes before the buffer is
  // allocated.
  if (static_cast<int64_t>(cd_at) + cd_size != end_at || cd_size > kMaxCentral) return false;
  std::string cd(cd_size, '\0');
  if (!pread_all(fd, cd.data(), cd.size(), cd_at)) return false;
  names->clear();
  size_t pos = 0;
  for (uint32_t i = 0; i < total; ++i) {
    // pos never passes cd.size(), since len is checked before it is added, so this subtraction
    // cannot wrap.
    if (cd.size() - pos < kCentralHeader) return false;
    const char* h = cd.data() + pos;
    if (std::memcmp(h, "PK\x01\x02", 4) != 0) return false;
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const size_t len = kCentralHeader + name_len + extra_len + comment_len;
    if (cd.size() - pos < len) return false;
    if (!plain_name(h + kCentralHeader, name_len)) return false;
    names->emplace_back(h + kCentralHeader, name_len);
    pos += len;
  }
  // Bytes left over mean that the entry count and the directory's size disagree.
  return pos == cd.size();
}

}  // namespace

bool read_zip_names(const std::string& archive, std::vector<std::string>* names) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; read_names then turns down
  // what is no regular file.
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = read_names(fd, names);
  close(fd);
  if (!ok) names->clear();
  return ok;
}

}  // namespace kit
