#include "host/run_account.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace host {

namespace {

constexpr const char* kVar = "VOK_RUN_ACCOUNT";
constexpr size_t kMaxRecord = 4096;

int g_own = -1;              // an account this process made
bool g_own_private = false;  // ... and did not name to its children
std::string g_seen;          // the variable's value last looked at
int g_seen_fd = -1;          // ... and the account it names, or -1

// The account named in the environment, when the descriptor is really one:
// a stray variable must never make us write into some other open file.
int inherited(const char* v) {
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
  if (g_own >= 0 && g_own_private) return g_own;
  const char* v = std::getenv(kVar);
  if (v == nullptr) return -1;
  if (v != g_seen) {
    g_seen = v;
    g_seen_fd = inherited(v);
  }
  return g_seen_fd;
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
  g_own = fd;
  g_own_private = !children_share;
  if (children_share) {
    const std::string v =
        std::to_string(fd) + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
    setenv(kVar, v.c_str(), 1);
  }
  return true;
}

void run_account_forget() {
  const int named = account();
  // No child of ours gets an inherited one, named or not.
  if (named >= 0 && named != g_own) fcntl(named, F_SETFD, FD_CLOEXEC);
  if (g_own >= 0) ::close(g_own);
  g_own = -1;
  g_own_private = false;
  g_seen.clear();
  g_seen_fd = -1;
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
