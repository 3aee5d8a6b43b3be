#include "host/run_account.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

constexpr const char* kVar = "VOK_RUN_ACCOUNT";
constexpr size_t kMaxRecord = 4096;

int g_fd = -1;
bool g_looked = false;
bool g_own = false;  // made here, not inherited

// The account named in the environment, when the descriptor is really one:
// a stray variable must never make us write into some other open file.
int inherited() {
  const char* v = std::getenv(kVar);
  if (v == nullptr) return -1;
  int fd = -1;
  unsigned long long ino = 0;
  char end = 0;
  if (std::sscanf(v, "%d:%llu%c", &fd, &ino, &end) != 2 || fd < 3) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 ||
      static_cast<unsigned long long>(st.st_ino) != ino)
    return -1;
  return fd;
}

int account() {
  if (!g_looked) {
    g_looked = true;
    g_fd = inherited();
  }
  return g_fd;
}

bool lock(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  int r;
  do {
    r = fcntl(fd, F_SETLKW, &l);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

bool run_account_begin(bool children_share) {
  run_account_forget();
  int fd = memfd_create("vokrun", children_share ? 0 : MFD_CLOEXEC);
  if (fd < 0) return false;
  // Above the standard descriptors, where a child's own redirections never land.
  if (fd < 3) {
    int high = fcntl(fd, children_share ? F_DUPFD : F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (high < 0) return false;
    fd = high;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  g_fd = fd;
  g_looked = true;
  g_own = true;
  if (children_share) {
    const std::string v =
        std::to_string(fd) + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
    setenv(kVar, v.c_str(), 1);
  }
  return true;
}

void run_account_forget() {
  const int fd = account();
  if (fd >= 0) {
    // No child of ours gets it, named or not.
    if (g_own)
      ::close(fd);
    else
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  g_fd = -1;
  g_own = false;
  unsetenv(kVar);
}

bool run_account_held() {
  return account() >= 0;
}

bool run_account_change(const std::function<void(std::string* record)>& edit) {
  const int fd = account();
  if (fd < 0 || !lock(fd, F_WRLCK)) return false;
  std::string record(kMaxRecord, '\0');
  ssize_t n;
  do {
    n = pread(fd, record.data(), record.size(), 0);
  } while (n < 0 && errno == EINTR);
  bool ok = n >= 0;
  if (ok) {
    record.resize(static_cast<size_t>(n));
    const std::string before = record;
    edit(&record);
    if (record != before) {
      ok = record.size() <= kMaxRecord && ftruncate(fd, 0) == 0 &&
           pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
    }
  }
  lock(fd, F_UNLCK);
  return ok;
}

}  // namespace host
