#include "common/files.h"

#include "host/dos_fs.h"

namespace vok {

bool file_exists(std::string_view path) {
  if (path.empty()) return false;
  host::DosFile f;
  return f.open(path, host::DosFile::kReadWrite) == 0;
}

}  // namespace vok
