// A file's bytes in one open and one fstat, for the look and the scanner
// alike: a small file read whole into a buffer the caller reuses, a larger
// one mapped. The name may have been swapped since it was listed: a link is
// not followed, and what is no longer a regular file (a FIFO would block a
// read) is not read.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kit {

class FileBytes {
 public:
  static constexpr size_t kReadWhole = size_t{256} << 10;

  FileBytes(const std::string& path, std::string* buf);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  bool ok() const { return ok_; }
  int error() const { return errno_; }  // why not, when not ok
  std::string_view bytes() const { return bytes_; }

 private:
  void* mapped_ = nullptr;
  std::string_view bytes_;
  bool ok_ = false;
  int errno_ = 0;
};

}  // namespace kit
