#include "kit/tested_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/scan_record.h"

namespace kit {

namespace {

constexpr const char* kMagic = "VOKTEST1";

struct Entry {
  FileKey key;
  char kind[8];
};
static_assert(sizeof(Entry) == 64, "the record's entries are 64 bytes");

Entry entry_of(const FileKey& key, const char* kind) {
  Entry e{key, {}};
  std::memcpy(e.kind, kind, std::min(std::strlen(kind), sizeof e.kind));
  return e;
}

// A reading of the clock past the key's change time, waiting out a kernel
// tick (at most 10 ms) where the clock is coarse; on a file system that
// keeps whole seconds only, the wait would cost more than the test.
bool settle(FileRecord* record, const FileKey& key) {
  for (int tries = 0; tries < 20; ++tries) {
    struct timespec now;
    if (!record->now(&now)) return false;
    if (FileRecord::settled(key, now)) return true;
    if (now.tv_nsec == 0 && key.ctime_ns == 0) return false;
    usleep(1000);
  }
  return false;
}

bool key_of(int fd, FileKey* key) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *key = FileKey::of(st);
  return true;
}

}  // namespace

bool tested_sound_before(const std::string& path, const char* kind) {
  FileRecord record(host::kTestedRecordVar, kMagic);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !record.open() ||
      !record.covers(st)) {
    return false;
  }
  std::vector<Entry> all(record.count(sizeof(Entry)));
  if (!record.read(all.data(), all.size() * sizeof(Entry))) return false;
  const Entry want = entry_of(FileKey::of(st), kind);
  for (const Entry& e : all) {
    if (e.key == want.key && std::memcmp(e.kind, want.kind, sizeof e.kind) == 0) return true;
  }
  return false;
}

TestedCopy::TestedCopy(const char* kind) : kind_(kind), record_(host::kTestedRecordVar, kMagic) {}

TestedCopy::~TestedCopy() {
  if (fd_ >= 0) close(fd_);
}

void TestedCopy::before_test(const std::string& copy) {
  if (!record_.open()) return;
  fd_ = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The test then reads in a later tick than the copy's last change: any
  // change from its start on moves the change time.
  bool ok = fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && record_.covers(st) &&
            settle(&record_, before_ = FileKey::of(st));
  if (!ok && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void TestedCopy::passed() {
  FileKey now;
  if (fd_ >= 0 && !(key_of(fd_, &now) && now == before_)) {
    close(fd_);
    fd_ = -1;
  }
}

void TestedCopy::replaced() {
  FileKey after;
  if (fd_ < 0 || !key_of(fd_, &after)) return;
  // The rename moved the change time alone.
  FileKey moved = after;
  moved.ctime_s = before_.ctime_s;
  moved.ctime_ns = before_.ctime_ns;
  if (moved != before_ || !settle(&record_, after)) return;
  const Entry e = entry_of(after, kind_);
  record_.append(&e, sizeof e, sizeof e);
}

}  // namespace kit
