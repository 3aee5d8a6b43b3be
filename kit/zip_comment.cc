// The ZIP archive comment, written where it lives: after the end record.
// Only the record's last field and the bytes after it change, so an entry,
// its extra fields and a self-extractor's offsets stay byte for byte as they
// came (Info-ZIP's zip rewrites the whole archive for a comment, and rewrites
// ZIP64 extra fields that its own unzip then rejects).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/kit.h"

namespace kit {

namespace {

constexpr size_t kEndRecord = 22;  // the end record without its comment
constexpr size_t kMaxComment = 65535;

}  // namespace

int64_t zip_end_record(std::string_view tail, int64_t tail_at, int64_t size) {
  // From the back: the record whose comment reaches exactly to the end, so a
  // signature inside a comment is not taken for the record.
  if (tail.size() < kEndRecord) return -1;
  for (size_t i = tail.size() - kEndRecord + 1; i-- > 0;) {
    if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) != 0) continue;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(tail[i + k]); };
    const int64_t len = b(20) | (b(21) << 8);
    const int64_t at = tail_at + static_cast<int64_t>(i);
    if (at + static_cast<int64_t>(kEndRecord) + len == size) return at;
  }
  return -1;
}

std::string dos_comment(std::string_view text) {
  // Line ends as DOS writes them; the comment ends without one.
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxComment; ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() > kMaxComment) out.resize(kMaxComment);
  return out;
}

bool write_zip_comment(const std::string& path, std::string_view comment, std::string* why) {
  if (comment.size() > kMaxComment) comment = comment.substr(0, kMaxComment);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    *why = "the archive cannot be opened";
    return false;
  }
  const int64_t size = st.st_size;
  const int64_t want = static_cast<int64_t>(kEndRecord + kMaxComment);
  const int64_t tail_at = size > want ? size - want : 0;
  std::string tail(static_cast<size_t>(size - tail_at), '\0');
  int64_t end = -1;
  if (pread_all(fd, tail.data(), tail.size(), tail_at)) end = zip_end_record(tail, tail_at, size);
  bool ok = end >= 0;
  if (!ok) *why = "no end of the central directory";
  if (ok) {
    const unsigned char len[2] = {static_cast<unsigned char>(comment.size() & 0xFF),
                                  static_cast<unsigned char>(comment.size() >> 8)};
    std::string rest(reinterpret_cast<const char*>(len), 2);
    rest.append(comment);
    ok = ftruncate(fd, end + 20) == 0 && pwrite_all(fd, rest.data(), rest.size(), end + 20);
    if (!ok) *why = std::strerror(errno);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = std::strerror(errno);
  }
  return ok;
}

}  // namespace kit
