// The name index: each directory's names, case-folded and in find-first order,
// read once and then kept current from the kernel's change events (inotify),
// so a name that is not there costs no read of the directory and the first
// entries of a listing cost no sort. Events are queued by the very system call
// that changes the directory, whoever makes it (this process, a child, anyone
// else), and every use drains them first: an index is never older than the
// last change that had returned. Where events cannot be had (no inotify, a
// network or FUSE file system, a lost queue), there is no index and the
// directory is read as before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <unordered_map>

#include "host/dos_internal.h"

namespace host::detail {
namespace {

// Local file systems, whose every change raises an event here.
bool local_fs(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2/3/4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;
// Directories indexed at once; the least recently used goes first.
constexpr size_t kMaxIndexes = 64;

struct Index {
  int wd = -1;
  uint64_t used = 0;
  NameSet names;
};

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct Indexes {
  int ifd = -1;
  bool broken = false;  // inotify refused: no index for the rest of the run
  uint64_t clock = 0;
  std::map<DirId, Index> by_dir;
  std::unordered_map<int, DirId> by_wd;
};
Indexes ix;

void drop(std::map<DirId, Index>::iterator it, bool remove_watch) {
  if (remove_watch) inotify_rm_watch(ix.ifd, it->second.wd);
  ix.by_wd.erase(it->second.wd);
  ix.by_dir.erase(it);
}

void drop_all() {
  // A new queue: old watches and their pending events go with the old one.
  if (ix.ifd >= 0) ::close(ix.ifd);
  ix.ifd = -1;
  ix.by_dir.clear();
  ix.by_wd.clear();
}

void apply(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    drop_all();
    return;
  }
  auto w = ix.by_wd.find(ev.wd);
  if (w == ix.by_wd.end()) return;  // an index dropped already
  auto it = ix.by_dir.find(w->second);
  if (it == ix.by_dir.end()) return;
  if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
    drop(it, (ev.mask & IN_IGNORED) == 0);
    return;
  }
  if (ev.len == 0) return;
  std::string name(ev.name);  // NUL-padded by the kernel
  if (ev.mask & (IN_CREATE | IN_MOVED_TO))
    it->second.names.emplace(fold_key(name), name);
  else if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
    it->second.names.erase({fold_key(name), name});
}

// Applies every queued event. False when the queue was lost.
void drain() {
  alignas(inotify_event) char buf[16384];
  while (ix.ifd >= 0) {
    ssize_t n = ::read(ix.ifd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) drop_all();
      return;
    }
    for (ssize_t off = 0; off < n && ix.ifd >= 0;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      apply(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

void evict_oldest() {
  auto oldest = ix.by_dir.begin();
  for (auto it = ix.by_dir.begin(); it != ix.by_dir.end(); ++it)
    if (it->second.used < oldest->second.used) oldest = it;
  if (oldest != ix.by_dir.end()) drop(oldest, true);
}

}  // namespace

std::string fold_key(std::string_view host_name) {
  return upper_ascii(shown_name(host_name));
}

bool each_name(int dirfd, const std::function<void(std::string_view)>& take) {
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") take(n);
  }
  closedir(d);
  return true;
}

bool read_names(int dirfd, NameSet* out) {
  return each_name(dirfd, [out](std::string_view n) { out->emplace(fold_key(n), std::string(n)); });
}

const NameSet* indexed_names(int dirfd, const struct stat& dir_st) {
  if (ix.broken) return nullptr;
  drain();
  const DirId id{dir_st.st_dev, dir_st.st_ino};
  if (auto it = ix.by_dir.find(id); it != ix.by_dir.end()) {
    it->second.used = ++ix.clock;
    return &it->second.names;
  }
  struct statfs fs;
  if (fstatfs(dirfd, &fs) != 0 || !local_fs(fs.f_type)) return nullptr;
  if (ix.ifd < 0) {
    ix.ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ix.ifd < 0) {
      ix.broken = true;
      return nullptr;
    }
  }
  if (ix.by_dir.size() >= kMaxIndexes) evict_oldest();
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
  // The watch comes before the read, so a change during the read is an event too.
  int wd = inotify_add_watch(ix.ifd, proc, kWatchMask);
  if (wd < 0) return nullptr;
  if (ix.by_wd.count(wd)) {
    // The inode is watched under another identity (should not happen): no index.
    return nullptr;
  }
  Index& idx = ix.by_dir[id];
  idx.wd = wd;
  idx.used = ++ix.clock;
  ix.by_wd[wd] = id;
  if (!read_names(dirfd, &idx.names)) {
    drop(ix.by_dir.find(id), true);
    return nullptr;
  }
  drain();  // what changed while the directory was read
  auto it = ix.by_dir.find(id);
  return it == ix.by_dir.end() ? nullptr : &it->second.names;
}

void forget_index(const struct stat& dir_st) {
  if (auto it = ix.by_dir.find({dir_st.st_dev, dir_st.st_ino}); it != ix.by_dir.end())
    drop(it, true);
}

}  // namespace host::detail
