#include "host/scan_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/dos_fs.h"

namespace host {

namespace {

int g_scan_record = -1;
int g_tested_record = -1;
int g_look_record = -1;

// A record of the run in the host directory `dir`, named in `var`; one
// made before is let go, and one inherited from elsewhere is never named.
void record_open(const char* var, int* slot, const std::string& dir) {
  unsetenv(var);
  if (*slot >= 0) close(*slot);
  *slot = -1;
  if (dir.empty()) return;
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
  *slot = fd;
  const std::string v =
      std::to_string(fd) + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  setenv(var, v.c_str(), 1);
}

}  // namespace

void scan_record_open(std::string_view dos_workspace) {
  std::string dir;
  if (dos_resolve(dos_workspace, &dir) != 0) dir.clear();
  record_open(kScanRecordVar, &g_scan_record, dir);
  record_open(kLookRecordVar, &g_look_record, dir);
}

void tested_record_open(std::string_view dos_upload) {
  std::string path;
  if (dos_resolve(dos_upload, &path) != 0) path.clear();
  const size_t cut = path.find_last_of('/');
  std::string dir = cut == std::string::npos ? "" : path.substr(0, cut == 0 ? 1 : cut);
  record_open(kTestedRecordVar, &g_tested_record, dir);
}

}  // namespace host
