#include "host/conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

ConfRead read_conf_file(const std::string& path, size_t limit, std::string* text,
                        std::string* why) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ConfRead::kMissing;
    *why = std::strerror(errno);
    return ConfRead::kRefused;
  }
  struct stat st;
  ConfRead result = ConfRead::kRead;
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    result = ConfRead::kRefused;
  } else if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
    result = ConfRead::kRefused;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    *why = "larger than " + std::to_string(limit) + " bytes";
    result = ConfRead::kRefused;
  } else {
    // The size may grow while it is read (a file being written): never past the limit.
    text->resize(limit + 1);
    size_t got = 0;
    while (got < text->size()) {
      ssize_t n = ::read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::strerror(errno);
        result = ConfRead::kRefused;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
    if (result == ConfRead::kRead && got > limit) {
      *why = "larger than " + std::to_string(limit) + " bytes";
      result = ConfRead::kRefused;
    }
  }
  ::close(fd);
  if (result != ConfRead::kRead) text->clear();
  return result;
}

std::string own_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/') + 1);
}

}  // namespace host
