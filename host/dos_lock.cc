#include "host/dos_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/dos_error.h"
#include "host/dos_fs.h"

namespace host {

uint16_t DosLock::lock(std::string_view path) {
  unlock();
  std::string h;
  if (uint16_t e = dos_resolve(path, &h)) return e;
  int fd = open(h.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return dos_error_from_errno(errno);
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    close(fd);
    return dos_error_from_errno(err);
  }
  fd_ = fd;
  return kDosOk;
}

void DosLock::unlock() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace host
