// The DOS file services the tester's stages use, behind one interface: the
// host's mapped drives (host_disk(), the functions of dos_fs.h and
// dos_list.h) or a tree in memory that unit tests build. Semantics are those
// of dos_fs.h: DOS paths ("X:\A\B", relative to the current directory of the
// named or current drive), DOS attributes, find-first order ("." and ".."
// first but at a drive root, then names case-insensitively), DOS error
// numbers. Every call returns 0 or a DOS error; none throws.
//
// An implementation keeps its own current drive and directories. The host's
// moves the host working directory too, so the tools a stage starts begin
// where the stage stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_fs.h"
#include "host/dos_list.h"

namespace host {

// A file opened through a Disk. A reading handle knows its size from the open.
class DiskFile {
 public:
  virtual ~DiskFile() = default;
  virtual uint16_t size(int64_t* out) = 0;
  // Up to n bytes at offset; *got is what was read (short only at the end).
  virtual uint16_t read_at(int64_t offset, void* buf, size_t n, size_t* got) = 0;
};

// A file recognition opened (Disk::open_look), its clearing still to come.
class LookedFile : public DiskFile {
 public:
  // The clearing, for a file that stays: the attributes it is left with.
  virtual uint8_t clear() = 0;
};

class Disk {
 public:
  virtual ~Disk() = default;

  // The current directory of the current drive, in capitals: "C:\", "C:\BBS".
  virtual uint16_t get_cwd(std::string* dos_path) = 0;
  // A leading "X:" also makes X the current drive.
  virtual uint16_t chdir(std::string_view path) = 0;
  // set_attr(path, kAttrDirectory), its refusal ignored, then chdir(path):
  // entering a directory of an upload so that it can be emptied and removed.
  virtual uint16_t enter(std::string_view path) = 0;
  virtual uint16_t mkdir(std::string_view path) = 0;
  // 16 for a current directory, 5 for a root or a directory not empty.
  virtual uint16_t rmdir(std::string_view path) = 0;
  // A file: 5 while it is read-only or when it is a directory.
  virtual uint16_t remove(std::string_view path) = 0;
  // Never replaces an existing target (5).
  virtual uint16_t rename(std::string_view from, std::string_view to) = 0;
  virtual uint16_t get_attr(std::string_view path, uint8_t* attr) = 0;
  virtual uint16_t set_attr(std::string_view path, uint8_t attr) = 0;

  // Opens a file the DOS way (write modes fail with 5 while it is read-only;
  // a directory never opens). Only reading goes through the handle.
  virtual uint16_t open(std::string_view path, DosFile::Mode mode,
                        std::unique_ptr<DiskFile>* out) = 0;

  // Recognition's look at a file: set_attr(path, kAttrArchive), its refusal
  // ignored, then open(path, kRead), with the clearing done by whichever of
  // LookedFile::clear (a file that stays) or remove_looked (one that goes at
  // once) is called next, with nothing run in between. An open that fails has
  // been cleared first. `listed_regular`: the listing just showed the name as
  // a regular file (NameList::Ref::regular); it spares a look, never a check:
  // whatever the name leads to when opened decides (a FIFO or device reads as
  // an empty file and never blocks).
  virtual uint16_t open_look(std::string_view path, bool listed_regular,
                             std::unique_ptr<LookedFile>* out) = 0;
  // The clearing, then remove(path), for a file open_look gave: the delete
  // is refused (5) when the clearing left it read-only. Only what the delete
  // depends on need be cleared; a file that stays after all is cleared in full.
  virtual uint16_t remove_looked(std::string_view path, LookedFile& f) = 0;

  // find-first / find-next over the pattern: each admitted entry in order,
  // read as it is reached, until `take` returns false. The names are taken
  // when the search starts: what `take` removes or adds does not change the
  // order. 18 when nothing matched.
  virtual uint16_t find(std::string_view pattern, uint8_t mask,
                        const std::function<bool(const DirEntry&)>& take) = 0;
  // The current directory by names and directory bits, as dos_list.h says.
  virtual uint16_t list_here(NameList* out) = 0;
  virtual size_t count_here(size_t at_most) = 0;
  // Every file of the current directory goes, whatever its attributes; the
  // subdirectories left are listed (dos_delete_files).
  virtual uint16_t delete_files_here(std::vector<NameEntry>* subdirs) = 0;
  // The FCB wildcard delete (dos_wildcard_delete).
  virtual uint16_t wildcard_delete(std::string_view pattern) = 0;
};

// The host's mapped drives, through the DOS functions: one per process.
Disk& host_disk();

}  // namespace host
