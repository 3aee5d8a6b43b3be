// What SCAN.EXE has scanned clean in this run, so that the imbedded scan's
// passes, each over the whole workspace, scan only what is new since the
// last: nested archives then cost time in proportion to their number.
//
// A file is known by its device, inode, size, last-write and change times.
// What an archive holds can set a file's size and last-write time, and a new
// file may reuse a deleted one's inode, but only the kernel sets the change
// time: every write, truncation, rename, link or attribute change moves it to
// the clock of that moment. A file is remembered only when its change time
// lies before the moment its scan ended, read off the file system's own
// clock (a change within the same tick could not be told apart), and only on
// a file system shown to keep true change times. Reading the contents again
// for a hash would add nothing that the change time does not already tell.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kit {

class ScanCache {
 public:
  // The run's record (host/scan_record.h); without one, or on a file system
  // that cannot be trusted, nothing is remembered and every file is scanned.
  void open();
  // Keeps the record from the programs this process starts: a kit tool's
  // own children never see it.
  static void keep_from_children();
  bool in_use() const { return fd_ >= 0; }
  // True when the file was scanned clean in this run and is unchanged since.
  bool seen(const struct stat& st) const;
  // Done asking: what was read goes before the scanner is started.
  void done_asking();
  // Files this scan scanned; remembered by save(), after a clean verdict.
  void scanned(const struct stat& st);
  void save();

  struct Key {
    uint64_t dev, ino;
    int64_t size, mtime_s, mtime_ns, ctime_s, ctime_ns;
    auto operator<=>(const Key&) const = default;
  };
  static Key key_of(const struct stat& st);

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  std::vector<Key> seen_;  // sorted: one block, nothing to free one by one
  std::vector<Key> fresh_;
};

}  // namespace kit
