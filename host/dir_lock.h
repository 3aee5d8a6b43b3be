// The one lock between processes of this host: flock on an open file or
// directory, exclusive, released when the holder closes it or dies. Children
// never inherit it.
//
//   hold        waits for the lock (the activity log, a DOS-path lock);
//   try_hold    takes it only when it is free (a run's workspace, a sweep
//               that must not wipe what a live run holds);
//   abandoned   a private directory's lock is free: its maker is gone.
//
// A private directory (a rewrite's, a scan's) carries its lock in a file
// named "lock" inside it, taken before that file has its name, so a sweep
// never finds a live one free. One that has no lock file was made by a
// process killed before it could take one: it counts as abandoned once it is
// ten minutes old.
#pragma once
#include <string>

namespace host {

class DirLock {
 public:
  DirLock() = default;
  ~DirLock() { release(); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;

  // 0, or the errno of the failed open or lock. `no_follow`: a link at the
  // path is refused (ELOOP), never locked through.
  int hold(const std::string& path);
  int try_hold(const std::string& path, bool no_follow = false);  // EWOULDBLOCK: held elsewhere
  // The entry `name` of an open directory, a directory itself, never a link.
  int try_hold_at(int dirfd, const char* name);

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // the open entry, while held
  void release();
  // Gives the descriptor up without closing it: the lock then lasts until
  // the process ends.
  int keep_for_life();

 private:
  friend bool hold_private_dir(const std::string& dir, DirLock* lock);
  int lock(int fd, bool wait);
  int fd_ = -1;
};

// Makes `dir`'s lock file and takes it; false when it cannot.
bool hold_private_dir(const std::string& dir, DirLock* lock);
// The private directory `name` in the open directory `dirfd`: true once its
// maker is gone (the lock is free, or there is none and it is old).
bool private_dir_abandoned(int dirfd, const char* name);
bool private_dir_abandoned(const std::string& dir);

}  // namespace host
