// An advisory lock between processes that share a drive map, on a file or a
// directory. DOS had SHARE for this; here the host's one lock serves
// (host/dir_lock.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "host/dir_lock.h"

namespace host {

class DosLock {
 public:
  DosLock() = default;
  DosLock(const DosLock&) = delete;
  DosLock& operator=(const DosLock&) = delete;

  // Waits for the exclusive lock on an existing file or directory (a DOS or
  // host path). Children started while it is held do not inherit it.
  uint16_t lock(std::string_view path);
  void unlock() { lock_.release(); }

 private:
  DirLock lock_;
};

}  // namespace host
