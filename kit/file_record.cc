#include "kit/file_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/scan_record.h"

namespace kit {

namespace {

// The head; the entries follow it.
constexpr int64_t kChangeTimeAt = 8;  // uint32_t: 0 untried, 1 kept, 2 not
constexpr int64_t kHeadSize = 64;
constexpr size_t kMagicSize = 8;

// The descriptor named in `var` when it really is a record: an unnamed
// regular file of this user, with the inode named. A stray variable must
// never make us read or write some other open file.
int named_fd(const char* var, struct stat* st) {
  const char* v = std::getenv(var);
  int fd = -1;
  unsigned long long ino = 0;
  char end = 0;
  if (v == nullptr || std::sscanf(v, "%d:%llu%c", &fd, &ino, &end) != 2 || fd < 3) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 0 || st->st_uid != geteuid() ||
      static_cast<unsigned long long>(st->st_ino) != ino) {
    return -1;
  }
  return fd;
}

// Jan 2 2000: a last-write time set there must not pull the change time along.
constexpr time_t kPast = 946771200;

// Some file systems (FAT, some FUSE ones) show the last-write time as the
// change time, which an archive sets: tried once a run on the record itself.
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

}  // namespace

FileKey FileKey::of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

void FileRecord::keep_from_children() {
  for (const char* var : {host::kScanRecordVar, host::kTestedRecordVar, host::kLookRecordVar}) {
    struct stat st;
    if (const int fd = named_fd(var, &st); fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Empty (the tester just made it) or opening with the magic.
int FileRecord::find() const {
  struct stat st;
  const int fd = named_fd(var_, &st);
  if (fd < 0) return -1;
  if (st.st_size == 0) {
    char head[kHeadSize] = {};
    std::memcpy(head, magic_, kMagicSize);
    if (pwrite(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return -1;
  } else {
    char magic[kMagicSize];
    if (st.st_size < kHeadSize || pread(fd, magic, sizeof magic, 0) != sizeof magic ||
        std::memcmp(magic, magic_, sizeof magic) != 0) {
      return -1;
    }
  }
  return fd;
}

bool FileRecord::open() {
  const int fd = find();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !change_time_kept(fd)) return false;
  fd_ = fd;
  dev_ = st.st_dev;
  return true;
}

bool FileRecord::now(struct timespec* at) {
  struct stat st;
  if (fd_ < 0 || pwrite(fd_, magic_, kMagicSize, 0) != static_cast<ssize_t>(kMagicSize) ||
      fstat(fd_, &st) != 0) {
    return false;
  }
  *at = st.st_mtim;
  return true;
}

bool FileRecord::settled(const FileKey& k, const struct timespec& now) {
  return k.ctime_s < now.tv_sec || (k.ctime_s == now.tv_sec && k.ctime_ns < now.tv_nsec);
}

size_t FileRecord::count(size_t entry_size) const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size < kHeadSize) return 0;
  return static_cast<size_t>(st.st_size - kHeadSize) / entry_size;
}

bool FileRecord::read(void* out, size_t bytes) const {
  return fd_ >= 0 &&
         (bytes == 0 || pread(fd_, out, bytes, kHeadSize) == static_cast<ssize_t>(bytes));
}

void FileRecord::append(const void* entries, size_t bytes, size_t entry_size) {
  struct stat st;
  if (fd_ < 0 || bytes == 0 || fstat(fd_, &st) != 0) return;
  // Whole entries only: the list ends where the last full one does.
  const int64_t size = static_cast<int64_t>(entry_size);
  const int64_t end = kHeadSize + (st.st_size - kHeadSize) / size * size;
  if (pwrite(fd_, entries, bytes, end) != static_cast<ssize_t>(bytes)) {
    // A short write leaves a part entry that the next reading drops.
  }
}

}  // namespace kit
