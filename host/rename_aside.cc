/*
 * Wraps two system calls: a rename the kernel itself refuses when the target exists, and a type
 * check.
 */
#include "host/rename_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace host {

int rename_no_replace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool is_non_directory(const std::string& host_path) {
  struct stat st;
  // A failed lstat, as for a missing entry, gives false.
  return lstat(host_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace host
