/*
 * Takes exclusive flock locks on open descriptors and uses them to tell whether a private
 * directory's maker still lives. The ways to take a lock differ in how they open the entry and
 * whether they wait, then meet in lock(), which owns the descriptor from there on. Closing fd_ is
 * what releases the lock. hold_private_dir() makes the lock file that private_dir_abandoned()
 * later probes.
 */
#include "host/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace host {

namespace {

// In seconds; it spares a maker that has its directory but not yet its lock file.
constexpr time_t kLocklessAge = 600;

}  // namespace

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int DirLock::lock(int fd, bool wait) {
  if (fd < 0) return errno;
  int r;
  do {
    r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // The old lock goes only once the new one is taken, so a failed call leaves the object holding
  // what it held.
  release();
  fd_ = fd;
  return 0;
}

int DirLock::hold(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the open.
  return lock(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), true);
}

int DirLock::try_hold(const std::string& path, bool no_follow) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  return lock(::open(path.c_str(), flags), false);
}

int DirLock::try_hold_at(int dirfd, const char* name) {
  return lock(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), false);
}

void DirLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int DirLock::keep_for_life() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool hold_private_dir(const std::string& dir, DirLock* out) {
  // Locked before it takes its name, so a sweep never finds it free.
  const std::string fresh = dir + "/lock.new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX) != 0 || rename(fresh.c_str(), (dir + "/lock").c_str()) != 0) {
    ::close(fd);
    // Frees the name, or O_EXCL would refuse the next attempt.
    unlink(fresh.c_str());
    return false;
  }
  out->release();
  out->fd_ = fd;
  return true;
}

bool private_dir_abandoned(int dirfd, const char* name) {
  int dir = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;  // gone, or a link: nothing of ours
  bool gone;
  int fd = ::openat(dir, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Killed before its lock existed.
    struct stat st;
    // With an mtime of 1000 the directory is abandoned from 1601 on, not yet at 1600.
    gone = fstat(dir, &st) == 0 && st.st_mtime < time(nullptr) - kLocklessAge;
  } else {
    // The probe takes the lock itself and the close gives it back, so the answer holds for that
    // moment only.
    gone = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
  }
  ::close(dir);
  return gone;
}

bool private_dir_abandoned(const std::string& dir) {
  return private_dir_abandoned(AT_FDCWD, dir.c_str());
}

}  // namespace host
