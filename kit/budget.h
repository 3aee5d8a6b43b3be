// What one run may still extract, and the watch that holds a tool to it.
#pragma once
#include <dirent.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/kit.h"

namespace kit {

class Budget {
 public:
  enum class Cap { kNone, kExtractMax, kFreeSpace, kEntries, kFileSize, kDepth, kArchives };

  // Reads the account of the run whose workspace holds target.
  bool open(const std::string& target);
  int64_t bytes_left() const;
  int64_t entries_left() const;
  Cap bytes_cap_kind() const;  // which cap bytes_left() comes from
  // Directory levels from the workspace root down to the target.
  int depth() const { return depth_; }
  void charge(int64_t bytes, int64_t entries);
  // Counts one more archive unpacked inside the upload; false once that
  // would pass VOK_EXTRACT_ARCHIVES.
  bool count_archive();
  // The count so far, and taking it back to an earlier one: what a scan
  // unpacks to look into is gone with the scan, and the tester's own
  // extraction of the same archive counts it again.
  int64_t archives_counted() const;
  void uncount_archives_since(int64_t mark);
  std::string cap_text(Cap cap) const;

 private:
  std::string target_, root_;
  int depth_ = 0;
  int64_t bytes_cap_ = 0, bytes_used_ = 0, entries_cap_ = 0, entries_used_ = 0;
  int64_t archives_cap_ = 0;
  int64_t live_free_ = 0;
  Cap bytes_kind_ = Cap::kExtractMax;
};

// Says which cap ended an extraction, on the console and in the tester's log.
void tell_cap(std::string_view role, const std::string& text);

struct TreeTotals {
  int64_t bytes = 0;    // sizes of the regular files
  int64_t entries = 0;  // every name but "." and ".."
};
TreeTotals measure_tree(int dirfd, int depth);

// Asked while a tool extracts into dirfd: false once it has written more than
// the bytes or entries left. The tool's own write count and the file system's
// free space and inodes are looked at every time; the tree is walked when they
// say a cap may be near (and now and then where they cannot tell).
class WriteWatch {
 public:
  WriteWatch(int dirfd, int64_t bytes_left, int64_t entries_left);
  bool operator()(int pid);
  Budget::Cap met() const { return met_; }          // kExtractMax stands for bytes
  const TreeTotals& base() const { return base_; }  // what was there before

 private:
  void mark(int64_t wchar);
  int dirfd_;
  int64_t bytes_left_, entries_left_;
  TreeTotals base_, seen_;
  int64_t wchar_mark_ = 0, avail_mark_ = 0, inodes_mark_ = 0;
  int64_t walked_at_ = 0, period_ms_ = 200;
  bool counts_inodes_ = false;  // the file system reports its free inodes
  Budget::Cap met_ = Budget::Cap::kNone;
};

}  // namespace kit
