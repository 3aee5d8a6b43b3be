#include "host/scan_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/dos_fs.h"

namespace host {

namespace {

int g_record = -1;

}  // namespace

void scan_record_open(std::string_view dos_workspace) {
  unsetenv(kScanRecordVar);
  if (g_record >= 0) close(g_record);
  g_record = -1;
  std::string dir;
  if (dos_resolve(dos_workspace, &dir) != 0) return;
  // Inherited on purpose: no O_CLOEXEC. The kit keeps it from the programs
  // it starts itself.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  // Above the standard descriptors, where a child's own redirections never land.
  if (fd >= 0 && fd < 3) {
    const int high = fcntl(fd, F_DUPFD, 3);
    close(fd);
    fd = high;
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  g_record = fd;
  const std::string v =
      std::to_string(fd) + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  setenv(kScanRecordVar, v.c_str(), 1);
}

}  // namespace host
