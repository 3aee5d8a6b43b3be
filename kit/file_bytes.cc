/*
 * Opens, checks and loads one file in the constructor, so a caller tests ok() before using
 * bytes(). Up to 256 KiB the view points into the caller's buffer, which must stay untouched while
 * the view is used; above that it points into a mapping that the destructor releases.
 */
#include "kit/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kit {

FileBytes::FileBytes(const std::string& path, std::string* buf) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errno_ = errno;
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    errno_ = errno;
  } else if (!S_ISREG(st.st_mode)) {
    errno_ = EINVAL;
  } else {
    const size_t size = static_cast<size_t>(st.st_size);
    if (size <= kReadWhole) {
      // The buffer only grows, so a 10-byte file read after a 5,000-byte one leaves old bytes
      // behind it; the view ends at got.
      if (buf->size() < size) buf->resize(size);
      size_t got = 0;
      ssize_t n = 1;
      while (got < size && n != 0) {
        n = read(fd, buf->data() + got, size - got);
        if (n < 0 && errno != EINTR) {
          errno_ = errno;
          break;
        }
        if (n > 0) got += static_cast<size_t>(n);
      }
      ok_ = n >= 0;
      bytes_ = {buf->data(), got};  // a file cut short since: what it holds now
    } else {
      void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        madvise(m, size, MADV_SEQUENTIAL);
        mapped_ = m;
        bytes_ = {static_cast<const char*>(m), size};
        ok_ = true;
      } else {
        errno_ = errno;
      }
    }
  }
  close(fd);
}

FileBytes::~FileBytes() {
  if (mapped_) munmap(mapped_, bytes_.size());
}

}  // namespace kit
