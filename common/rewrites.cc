#include "common/rewrites.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace vok {

namespace {

constexpr const char* kRewrites = "/.vokw";
constexpr const char* kOldStem = ".vokw.";  // mkdtemp's six characters follow
constexpr time_t kLocklessAge = 600;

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

bool old_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_mtime < time(nullptr) - kLocklessAge;
}

// Each entry of `dir` that `dead` picks, by name and path.
template <typename Pick>
std::vector<std::string> entries(const std::string& dir, Pick dead) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    std::string one = dir + "/" + de->d_name;
    if (dead(de->d_name, one)) out.push_back(one);
  }
  closedir(d);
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

int hold_dir(const std::string& dir) {
  // Locked before it takes its name, so a sweep never finds it free.
  int fd = open((dir + "/lock.new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 && (flock(fd, LOCK_EX) != 0 ||
                  rename((dir + "/lock.new").c_str(), (dir + "/lock").c_str()) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

bool held_dir_abandoned(const std::string& dir) {
  int fd = open((dir + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return old_directory(dir);  // killed before its lock existed
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

std::string begin_rewrite(const std::string& host_dir, int* lock_fd) {
  *lock_fd = -1;
  const std::string rewrites = host_dir + kRewrites;
  std::string dir;
  // Another run may remove the empty ".vokw" between the two steps.
  for (int tries = 0; dir.empty() && tries < 5; ++tries) {
    if (mkdir(rewrites.c_str(), 0700) != 0 && errno != EEXIST) return "";
    std::string tmpl = rewrites + "/w.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  if (dir.empty()) return "";
  *lock_fd = hold_dir(dir);
  return dir;
}

void end_rewrite(const std::string& host_dir, const std::string& dir, int lock_fd) {
  remove_tree(dir);
  if (lock_fd >= 0) close(lock_fd);
  rmdir((host_dir + kRewrites).c_str());  // only when no other rewrite is under way
}

void remove_dead_rewrites(const std::string& host_dir) {
  const std::string rewrites = host_dir + kRewrites;
  auto dead = [](const char*, const std::string& one) { return held_dir_abandoned(one); };
  auto old_form = [](const char* name, const std::string& one) {
    return std::strncmp(name, kOldStem, std::strlen(kOldStem)) == 0 &&
           std::strlen(name) == std::strlen(kOldStem) + 6 && old_directory(one);
  };
  for (const std::string& one : entries(rewrites, dead)) remove_tree(one);
  for (const std::string& one : entries(host_dir, old_form)) remove_tree(one);
  rmdir(rewrites.c_str());
}

}  // namespace vok
