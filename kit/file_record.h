// A run's record of files the kit has judged (scanned clean, tested sound),
// so that the same bytes are not judged twice: an unnamed file the tester
// made and named in the environment (host/scan_record.h), which nothing an
// upload holds can stand in for.
//
// A file is known by its key: device, inode, size, last-write and change
// times. What an archive holds can set a file's size and last-write time,
// and a new file may reuse a deleted one's inode, but only the kernel sets
// the change time: every write, truncation, rename, link or attribute change
// moves it to the clock of that moment. A key is kept only when its change
// time lies before a reading of the file system's own clock taken after the
// key was (a change within the same tick could not be told apart), and only
// on the record's own file system, shown to keep true change times. Reading
// the contents again for a hash would add nothing that the change time does
// not already tell.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kit {

struct FileKey {
  uint64_t dev, ino;
  int64_t size, mtime_s, mtime_ns, ctime_s, ctime_ns;
  auto operator<=>(const FileKey&) const = default;
  static FileKey of(const struct stat& st);
};

class FileRecord {
 public:
  // var: the environment variable that names it; magic: its first 8 bytes.
  FileRecord(const char* var, const char* magic) : var_(var), magic_(magic) {}
  // The record, when the variable names one of ours on a file system that
  // keeps true change times; else nothing is read or kept.
  bool open();
  bool in_use() const { return fd_ >= 0; }
  dev_t dev() const { return dev_; }
  // The file lies where the record can vouch for its change times.
  bool covers(const struct stat& st) const { return fd_ >= 0 && st.st_dev == dev_; }
  // Now, by the record's file system's clock: a write stamps the record.
  bool now(struct timespec* at);
  // The trust rule: the key's change time lies before `now`, a reading taken
  // after the key.
  static bool settled(const FileKey& k, const struct timespec& now);
  // How many whole entries of `entry_size` bytes it holds, and the first
  // `bytes` of them.
  size_t count(size_t entry_size) const;
  bool read(void* out, size_t bytes) const;
  // Adds whole entries after the last whole one.
  void append(const void* entries, size_t bytes, size_t entry_size);
  // Keeps the records named in the environment from the programs this
  // process starts: a kit tool's own children never see them.
  static void keep_from_children();

 private:
  int find() const;
  const char* var_;
  const char* magic_;
  int fd_ = -1;
  dev_t dev_ = 0;
};

}  // namespace kit
