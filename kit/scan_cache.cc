#include "kit/scan_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "host/scan_record.h"

namespace kit {

static_assert(sizeof(ScanCache::Key) == 56, "the record's entries are 56 bytes");

ScanCache::ScanCache() : record_(host::kScanRecordVar, "VOKSEEN1") {}

void ScanCache::open() {
  if (!record_.open()) return;
  // A record kept in memory (no unnamed file on the scratch drive) lies on
  // no file system of the workspace: its change times were never tried.
  const char* ws = std::getenv("VOK_WORKSPACE");
  struct stat w;
  if (!ws || !*ws || stat(ws, &w) != 0 || w.st_dev != record_.dev()) {
    record_ = FileRecord(host::kScanRecordVar, "VOKSEEN1");
    return;
  }
  seen_.resize(record_.count(sizeof(Key)));
  if (!record_.read(seen_.data(), seen_.size() * sizeof(Key))) seen_.clear();
  std::sort(seen_.begin(), seen_.end());
}

bool ScanCache::seen(const struct stat& st) const {
  return record_.covers(st) && std::binary_search(seen_.begin(), seen_.end(), FileKey::of(st));
}

void ScanCache::done_asking() {
  std::vector<Key>().swap(seen_);
  // The clock before anything is read: a file is kept only when its last
  // change came earlier, so that one made while it was read, in the tick of
  // its last, is never taken for what was scanned.
  started_ok_ = in_use() && record_.now(&started_);
}

void ScanCache::scanned(const struct stat& st) {
  if (record_.covers(st)) fresh_.push_back(FileKey::of(st));
}

void ScanCache::save() {
  if (fresh_.empty() || !started_ok_) return;
  std::vector<Key> keep;
  keep.reserve(fresh_.size());
  for (const Key& k : fresh_) {
    if (FileRecord::settled(k, started_)) keep.push_back(k);
  }
  record_.append(keep.data(), keep.size() * sizeof(Key), sizeof(Key));
  fresh_.clear();
}

}  // namespace kit
