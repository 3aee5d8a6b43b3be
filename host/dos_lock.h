// An advisory lock between processes that share a drive map, on a file or a
// directory. DOS had SHARE for this; here the host's flock serves.
#pragma once
#include <cstdint>
#include <string_view>

namespace host {

class DosLock {
 public:
  DosLock() = default;
  ~DosLock() { unlock(); }
  DosLock(const DosLock&) = delete;
  DosLock& operator=(const DosLock&) = delete;

  // Waits for the exclusive lock on an existing file or directory (a DOS or
  // host path). Children started while it is held do not inherit it.
  uint16_t lock(std::string_view path);
  void unlock();

 private:
  int fd_ = -1;
};

}  // namespace host
