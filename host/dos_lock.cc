#include "host/dos_lock.h"

#include <string>

#include "host/dos_error.h"
#include "host/dos_fs.h"

namespace host {

uint16_t DosLock::lock(std::string_view path) {
  unlock();
  std::string h;
  if (uint16_t e = dos_resolve(path, &h)) return e;
  if (int err = lock_.hold(h)) return dos_error_from_errno(err);
  return kDosOk;
}

}  // namespace host
