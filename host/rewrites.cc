/*
 * Creates, finishes and sweeps private working directories. begin_rewrite makes a locked one below
 * ".vokw" and end_rewrite removes it; the sweeps delete those left behind. A sweep lists the names
 * first, checks type and owner through a descriptor opened without following links, then goes by
 * the lock, or by age for the old lock-less names, and deletes relative to the parent's
 * descriptor. The lock from begin_rewrite must stay held until end_rewrite has removed the tree.
 */
#include "host/rewrites.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace host {

namespace {

constexpr const char* kRewrites = ".vokw";
constexpr const char* kRewriteStem = "w.";
constexpr const char* kOldStem = ".vokw.";
constexpr size_t kUnique = 6;  // mkdtemp's six characters
constexpr time_t kLocklessAge = 600;

// Takes over dirfd and closes it on either path, so callers must not use or close it afterwards.
// Entries that cannot be removed are passed over, and the caller's own removal of the directory
// then fails.
void remove_below(int dirfd) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return;
  }
  while (dirent* de = readdir(d)) {
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A subdirectory without read, write or search permission for us could not be opened or
      // emptied.
      fchmodat(dirfd, n, 0700, 0);
      int sub = openat(dirfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_below(sub);
      unlinkat(dirfd, n, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd, n, 0);
    }
  }
  closedir(d);
}

// The directory `name` in dirfd when it is one, not a link, and ours; else -1.
int open_own_dir(int dirfd, const char* name) {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    // Set after close, which may change errno; begin_rewrite retries on ENOENT alone.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Removes the directory `name` of dirfd and all below it, when it is ours.
void remove_own_dir_at(int dirfd, const char* name) {
  int fd = open_own_dir(dirfd, name);
  if (fd < 0) return;
  fchmod(fd, 0700);
  remove_below(fd);  // closes fd
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

// A name of ours: the stem and the unique part (exactly mkdtemp's six
// characters when `exact`).
bool named(const char* name, const char* stem, bool exact) {
  const size_t n = std::strlen(stem), len = std::strlen(name);
  // With ".vokw." and `exact`, only 6 + 6 = 12 characters match; ".vokw" itself never does.
  return std::strncmp(name, stem, n) == 0 && (exact ? len == n + kUnique : len > n);
}

std::vector<std::string> names_in(int dirfd, const char* stem, bool exact) {
  std::vector<std::string> out;
  // closedir closes its descriptor, so a duplicate is read and the caller keeps dirfd. Both share
  // one read position: a second listing of the same dirfd would start where the first stopped.
  int fd = dup(dirfd);
  if (fd < 0) return out;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return out;
  }
  while (dirent* de = readdir(d))
    if (named(de->d_name, stem, exact)) out.push_back(de->d_name);
  closedir(d);
  return out;
}

bool old_own_dir(int dirfd, const char* name) {
  int fd = open_own_dir(dirfd, name);
  if (fd < 0) return false;
  struct stat st;
  // Strictly older: a directory changed exactly 600 seconds ago stays.
  bool old = fstat(fd, &st) == 0 && st.st_mtime < time(nullptr) - kLocklessAge;
  close(fd);
  return old;
}

void sweep_abandoned(int dirfd, const char* stem) {
  // The names are gathered before the first removal, so the listing is not read while entries
  // vanish.
  for (const std::string& n : names_in(dirfd, stem, false)) {
    int own = open_own_dir(dirfd, n.c_str());
    if (own < 0) continue;
    close(own);
    if (private_dir_abandoned(dirfd, n.c_str())) remove_own_dir_at(dirfd, n.c_str());
  }
}

std::string unique_name(const char* stem) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[kUnique];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    unsigned v = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid() << 8);
    for (unsigned char& c : r) c = static_cast<unsigned char>(v >>= 3);
  }
  std::string out = stem;
  // The - 1 leaves out the closing NUL, giving 62 characters: byte 65 picks index 3, 'D'.
  for (unsigned char c : r) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

}  // namespace

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) remove_below(fd);
  rmdir(path.c_str());
}

std::string begin_rewrite(const std::string& host_dir, DirLock* lock) {
  lock->release();
  int area = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (area < 0) return "";
  std::string dir;
  // Another run may remove the empty ".vokw" between the steps.
  for (int tries = 0; dir.empty() && tries < 8; ++tries) {
    if (mkdirat(area, kRewrites, 0700) != 0 && errno != EEXIST) break;
    int rw = open_own_dir(area, kRewrites);
    if (rw < 0) {
      if (errno == ENOENT) continue;
      break;  // a link, or not ours: no rewrite goes there
    }
    const std::string name = unique_name(kRewriteStem);
    // If this fails, for instance because ".vokw" was just removed, `dir` stays empty and the loop
    // starts over from creating ".vokw".
    if (mkdirat(rw, name.c_str(), 0700) == 0) {
      dir = host_dir + "/" + kRewrites + "/" + name;
      if (!hold_private_dir(dir, lock)) {
        // Unheld, a sweep would take it for a dead rewrite.
        unlinkat(rw, name.c_str(), AT_REMOVEDIR);
        dir.clear();
      }
    }
    close(rw);
  }
  close(area);
  return dir;
}

void end_rewrite(const std::string& host_dir, const std::string& dir, DirLock* lock) {
  // Removed while still locked; released first, a sweep could take the half-removed tree for a
  // dead one.
  remove_tree(dir);
  lock->release();
  // Only when no other rewrite is under way; a link is never removed.
  rmdir((host_dir + "/" + kRewrites).c_str());
}

void remove_dead_rewrites(const std::string& host_dir) {
  int area = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (area < 0) return;
  int rw = open_own_dir(area, kRewrites);
  if (rw >= 0) {
    sweep_abandoned(rw, kRewriteStem);
    close(rw);
    // Fails harmlessly while a live rewrite is still inside, since only an empty directory can be
    // removed.
    unlinkat(area, kRewrites, AT_REMOVEDIR);
  }
  // With no lock to ask, the full name length, the owner and the age must all agree.
  for (const std::string& n : names_in(area, kOldStem, true))
    if (old_own_dir(area, n.c_str())) remove_own_dir_at(area, n.c_str());
  close(area);
}

void remove_abandoned_dirs(const std::string& base, const char* prefix) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sweep_abandoned(fd, prefix);
  close(fd);
}

}  // namespace host
