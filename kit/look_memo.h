// The bytes SCAN.EXE has judged whole in this run, known by a SHA-256: the
// containers it opened, everything they held scanned clean, and the files
// that came out of them, each scanned clean. A copy of one that the tester
// extracts later (the next level of a nested chain, an inner archive's
// files) is neither opened nor scanned again, so a chain costs one look a
// level, not the whole chain below it at every level. Kept in the run's look record
// (host/scan_record.h), checked as every record of the kit is
// (kit/file_record.h); without one every container is opened.
#pragma once
#include <compare>
#include <string_view>
#include <vector>

#include "kit/file_record.h"

namespace kit {

struct Digest {
  unsigned char b[32];
  auto operator<=>(const Digest&) const = default;
};
Digest digest_of(std::string_view bytes);

class LookMemo {
 public:
  LookMemo();
  void open();
  bool known(const Digest& d) const;
  bool empty() const { return known_.empty(); }
  // After a clean scan in which each was judged whole.
  void add(const std::vector<Digest>& opened);

 private:
  FileRecord record_;
  std::vector<Digest> known_;  // sorted
};

}  // namespace kit
