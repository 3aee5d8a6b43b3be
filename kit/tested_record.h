// What the kit itself tested sound in this run, and by which kind's test: a
// rewrite's copy that passed that test and then replaced the upload. The
// kind's test asks here first, so that the integrity test does not run the
// archiver again over the bytes the rewrite's test has just passed. Keys
// and their trust rule are the run record's (kit/file_record.h); the record
// lies beside the upload (host/scan_record.h).
#pragma once
#include <string>

#include "kit/file_record.h"

namespace kit {

// True when `path` is, unchanged, a file that the kit's own test of `kind`
// ("ZIP", "ARJ", ...) passed in this run.
bool tested_sound_before(const std::string& path, const char* kind);

// One rewrite's copy, held open from before its test until it has replaced
// the upload. A copy changed between the two, or whose change times the
// clock cannot tell apart from a change during the test, is not kept.
class TestedCopy {
 public:
  explicit TestedCopy(const char* kind);
  ~TestedCopy();
  TestedCopy(const TestedCopy&) = delete;
  TestedCopy& operator=(const TestedCopy&) = delete;
  // Before the test starts.
  void before_test(const std::string& copy);
  // After it passed, before the rename.
  void passed();
  // After the rename: the file now under the upload's name is kept.
  void replaced();

 private:
  const char* kind_;
  FileRecord record_;
  int fd_ = -1;
  FileKey before_{};
};

}  // namespace kit
