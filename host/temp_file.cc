/*
 * Creates, reads back and deletes scratch files by path. Creation closes its descriptor and hands
 * out only the name, so a read opens the file afresh.
 */
#include "host/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace host {

bool make_private_file(const char* stem, std::string* path) {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is unset, empty or relative gives way to /tmp.
  std::string tmpl = std::string(dir && *dir == '/' ? dir : "/tmp") + "/" + stem + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  *path = buf.data();
  return true;
}

std::string read_private_file(const std::string& path, size_t limit) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char chunk[8192];
  // Whole chunks are appended, so a limit of 10000 may gather 16384 bytes before the resize cuts
  // it.
  while (out.size() < limit) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (out.size() > limit) out.resize(limit);
  return out;
}

void remove_private_file(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}

int process_id() {
  return static_cast<int>(getpid());
}

}  // namespace host
