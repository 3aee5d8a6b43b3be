// What SCAN.EXE has scanned clean in this run, so that the imbedded scan's
// passes, each over the whole workspace, scan only what is new since the
// last: nested archives then cost time in proportion to their number. Files
// are known by their keys and kept by the record's trust rule
// (kit/file_record.h); the record lies on the workspace's file system.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/file_record.h"

namespace kit {

class ScanCache {
 public:
  ScanCache();
  // The run's record (host/scan_record.h); without one, or on a file system
  // that cannot be trusted, nothing is remembered and every file is scanned.
  void open();
  bool in_use() const { return record_.in_use(); }
  // True when the file was scanned clean in this run and is unchanged since.
  bool seen(const struct stat& st) const;
  // Done asking: what was read goes before the scanner is started, and the
  // clock is read before the scanner reads anything.
  void done_asking();
  // Files this scan scanned; remembered by save(), after a clean verdict.
  void scanned(const struct stat& st);
  void save();

  using Key = FileKey;

 private:
  FileRecord record_;
  std::vector<Key> seen_;  // sorted: one block, nothing to free one by one
  std::vector<Key> fresh_;
  struct timespec started_ {};
  bool started_ok_ = false;
};

}  // namespace kit
