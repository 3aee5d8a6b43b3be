#include "kit/scan_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/scan_record.h"

namespace kit {

namespace {

static_assert(sizeof(ScanCache::Key) == 56, "the record's entries are 56 bytes");

// The record's head; the keys of the files scanned clean follow it.
constexpr char kMagic[8] = {'V', 'O', 'K', 'S', 'E', 'E', 'N', '1'};
constexpr int64_t kChangeTimeAt = 8;  // uint32_t: 0 untried, 1 kept, 2 not
constexpr int64_t kHeadSize = 64;

// The record named in the environment, when the descriptor really is one: an
// unnamed regular file of this user, with the inode named, empty (the tester
// just made it) or opening with the magic. A stray variable must never make
// us read or write some other open file.
int find_record() {
  const char* v = std::getenv(host::kScanRecordVar);
  int fd = -1;
  unsigned long long ino = 0;
  char end = 0;
  if (v == nullptr || std::sscanf(v, "%d:%llu%c", &fd, &ino, &end) != 2 || fd < 3) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_uid != geteuid() ||
      static_cast<unsigned long long>(st.st_ino) != ino) {
    return -1;
  }
  if (st.st_size == 0) {
    char head[kHeadSize] = {};
    std::memcpy(head, kMagic, sizeof kMagic);
    if (pwrite(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return -1;
  } else {
    char magic[sizeof kMagic];
    if (st.st_size < kHeadSize || pread(fd, magic, sizeof magic, 0) != sizeof magic ||
        std::memcmp(magic, kMagic, sizeof magic) != 0) {
      return -1;
    }
  }
  return fd;
}

// Jan 2 2000: a last-write time set there must not pull the change time along.
constexpr time_t kPast = 946771200;

// Some file systems (FAT, some FUSE ones) show the last-write time as the
// change time, which an archive sets: tried once a run on the record itself,
// which lies on the workspace's file system.
bool change_time_kept(int fd) {
  uint32_t verdict = 0;
  if (pread(fd, &verdict, sizeof verdict, kChangeTimeAt) != sizeof verdict) return false;
  if (verdict != 0) return verdict == 1;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kPast, 0}};
  struct stat st;
  bool kept = futimens(fd, times) == 0 && fstat(fd, &st) == 0 && st.st_mtim.tv_sec == kPast &&
              st.st_ctim.tv_sec > kPast + 86400;
  verdict = kept ? 1 : 2;
  if (pwrite(fd, &verdict, sizeof verdict, kChangeTimeAt) != sizeof verdict) return false;
  return kept;
}

bool before(const struct timespec& a, int64_t s, int64_t ns) {
  return a.tv_sec < s || (a.tv_sec == s && a.tv_nsec < ns);
}

}  // namespace

ScanCache::Key ScanCache::key_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

void ScanCache::keep_from_children() {
  if (const int fd = find_record(); fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void ScanCache::open() {
  const int fd = find_record();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !change_time_kept(fd)) return;
  // A record kept in memory (no unnamed file on the scratch drive) lies on
  // no file system of the workspace: its change times were never tried.
  if (const char* ws = std::getenv("VOK_WORKSPACE"); ws && *ws) {
    struct stat w;
    if (stat(ws, &w) != 0 || w.st_dev != st.st_dev) return;
  } else {
    return;
  }
  const int64_t n = (st.st_size - kHeadSize) / static_cast<int64_t>(sizeof(Key));
  seen_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t bytes = seen_.size() * sizeof(Key);
  if (bytes && pread(fd, seen_.data(), bytes, kHeadSize) != static_cast<ssize_t>(bytes)) {
    seen_.clear();
    return;
  }
  std::sort(seen_.begin(), seen_.end());
  fd_ = fd;
  dev_ = st.st_dev;
}

bool ScanCache::seen(const struct stat& st) const {
  return fd_ >= 0 && st.st_dev == dev_ &&
         std::binary_search(seen_.begin(), seen_.end(), key_of(st));
}

void ScanCache::done_asking() {
  std::vector<Key>().swap(seen_);
}

void ScanCache::scanned(const struct stat& st) {
  if (fd_ >= 0 && st.st_dev == dev_) fresh_.push_back(key_of(st));
}

void ScanCache::save() {
  if (fd_ < 0 || fresh_.empty()) return;
  // Now, by the file system's clock: a write stamps the record with it.
  char magic[sizeof kMagic];
  std::memcpy(magic, kMagic, sizeof magic);
  struct stat st;
  if (pwrite(fd_, magic, sizeof magic, 0) != sizeof magic || fstat(fd_, &st) != 0) return;
  std::vector<Key> keep;
  keep.reserve(fresh_.size());
  for (const Key& k : fresh_) {
    const struct timespec changed = {static_cast<time_t>(k.ctime_s), static_cast<long>(k.ctime_ns)};
    if (before(changed, st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) keep.push_back(k);
  }
  // Whole entries only: the list ends where the last full one does.
  const int64_t end = kHeadSize + (st.st_size - kHeadSize) / static_cast<int64_t>(sizeof(Key)) *
                                      static_cast<int64_t>(sizeof(Key));
  const size_t bytes = keep.size() * sizeof(Key);
  if (bytes && pwrite(fd_, keep.data(), bytes, end) != static_cast<ssize_t>(bytes)) {
    // A short write leaves a part entry that the next reading drops.
  }
  fresh_.clear();
}

}  // namespace kit
