// DOS file services over POSIX. Everything above host/ speaks DOS: drive
// letters, "X:\A\B" paths, attributes, find-first order, DOS error numbers.
//
// Paths: "X:\..." resolves below the root of drive X (see drives.h); a path
// that begins with "/" is a host path and is used as it is; anything else is
// relative to the current directory of the named (or current) drive. Lookup is
// case-insensitive (an exact match wins); created names are stored as given.
// ".." never climbs above a drive root. Every function returns 0 or a DOS error.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_list.h"

namespace host {

inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrVolume = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kAttrAll = 0x3F;

struct DosDate {
  int year = 1980;  // 1980 ... 2107
  int month = 1;    // 1 ... 12
  int day = 1;      // 1 ... 31
  bool operator==(const DosDate&) const = default;
};

struct DirEntry {
  std::string name;  // as DOS shows it: characters DOS cannot hold appear as "_"
  uint8_t attr = 0;
  int64_t size = 0;
  DosDate date;  // last-write date, local time, clamped to 1980-2107
  int hour = 0, minute = 0, second = 0;
};

// Reads the drive map and takes the host's working directory as the DOS
// current directory when it lies on a mapped drive. Safe to call again.
void dos_init();
// True, with that directory, when the host working directory at start lay on
// no mapped drive (the DOS current directory is then a drive's root).
bool dos_started_off_map(std::string* host_dir);

// DOS or host path -> host path. The last component need not exist (so the
// result can name a file to create); every directory before it must.
uint16_t dos_resolve(std::string_view path, std::string* host_path);
// Host path -> "X:\..." DOS form, when it lies below a mapped root.
bool dos_from_host(std::string_view host_path, std::string* dos_path);
// The form in which host names of one directory meet on the DOS side (as
// shown, in capitals): two names with one key are one name to DOS.
std::string dos_name_key(std::string_view host_name);

char dos_current_drive();  // 'C' ... 'Z'
// Current directory of a drive (0 = the current drive), full DOS form in
// capitals without a trailing backslash except at the root: "C:\", "C:\BBS".
uint16_t dos_get_cwd(char drive, std::string* dos_path);
// Like Turbo Pascal's ChDir: a leading "X:" also makes X the current drive.
// Also moves the host working directory, so children start there.
uint16_t dos_chdir(std::string_view path);
// dos_set_attr(path, kAttrDirectory), its refusal ignored, then dos_chdir(path),
// from one look at the directory.
uint16_t dos_enter(std::string_view path);
uint16_t dos_mkdir(std::string_view path);
uint16_t dos_rmdir(std::string_view path);

// Deletes a file (a symlink, FIFO or device is removed as a link, never followed).
// Fails with 5 while the read-only attribute is set, or on a directory.
uint16_t dos_delete(std::string_view path);
// dos_delete for a file whose attributes were just read: 5 when `attr` says
// read-only or directory; else the name goes without the file being looked at
// again (a directory put in its place is still refused).
uint16_t dos_delete_seen(std::string_view path, uint8_t attr);
// Never replaces an existing target (5 then); crosses host file systems by
// copy, sync and delete.
uint16_t dos_rename(std::string_view from, std::string_view to);

uint16_t dos_get_attr(std::string_view path, uint8_t* attr);
uint16_t dos_set_attr(std::string_view path, uint8_t attr);
uint16_t dos_file_size(std::string_view path, int64_t* size);

// find-first / find-next. Pattern is a path whose last component may hold
// "*" and "?" (DOS 8.3 matching, "*.*" matches everything). The mask admits
// hidden, system, directory and volume entries as DOS does; plain files are
// always admitted. Order: "." and ".." first in every directory but a drive
// root, then the entries sorted by name, case-insensitively.
class DosFinder {
 public:
  DosFinder() = default;
  ~DosFinder();
  DosFinder(const DosFinder&) = delete;
  DosFinder& operator=(const DosFinder&) = delete;
  // 0 and the first entry, or 18 (no more files), 2 or 3.
  uint16_t first(std::string_view pattern, uint8_t mask, DirEntry* entry);
  uint16_t next(DirEntry* entry);
  // The host name of the entry `next` returned last ("" for "." and "..").
  const std::string& host_name() const { return last_host_; }

 private:
  friend uint16_t dos_wildcard_delete(std::string_view pattern);
  // The matching names in find-first order, as shown and on the host ("" when
  // the same); each entry's attributes and date are read as it is reached, so
  // a listing holds names only and a search that stops early reads no more.
  NameList names_;
  size_t pos_ = 0;
  uint8_t mask_ = 0;
  int dirfd_ = -1;
  std::string dir_host_;
  std::string last_host_;
};
// One name against a DOS wildcard pattern, as the finder matches them (case
// ignored; "NAME.*" also takes "NAME").
bool dos_wildcard_match(std::string_view pattern, std::string_view name);

// Every entry the finder would return, in order.
uint16_t dos_list(std::string_view pattern, uint8_t mask, std::vector<DirEntry>* out);
// The names of the first `limit` entries the finder would return, in order.
// Where the mask admits hidden, system and directory entries, no attribute is
// read: the names come from the directory's name index, with no sort.
uint16_t dos_list_names(std::string_view pattern, uint8_t mask, std::vector<std::string>* out,
                        size_t limit = SIZE_MAX);

// The FCB wildcard delete: removes every file matched by the pattern (in the
// current directory when it has no path) that is neither read-only, hidden nor
// system, whatever the length of its name. 0 when at least one file went.
uint16_t dos_wildcard_delete(std::string_view pattern);

DosDate dos_today();

// A file opened the DOS way. Write modes fail with 5 while the read-only
// attribute is set; a directory never opens as a file.
class DosFile {
 public:
  enum Mode { kRead, kWrite, kReadWrite, kCreate /* create or truncate */, kAppend };
  DosFile() = default;
  ~DosFile();
  DosFile(const DosFile&) = delete;
  DosFile& operator=(const DosFile&) = delete;

  uint16_t open(std::string_view path, Mode mode);
  // Recognition's open: dos_set_attr(path, kAttrArchive), its refusal
  // ignored, then open(path, kRead), with the clearing left to whichever of
  // clear_looked (a file that stays) or delete_looked (one that goes) comes
  // next; nothing run in between may change the file. A regular file costs
  // the open and one look at the descriptor; with `listed_regular` (the
  // directory's listing just showed the name as a regular file) no look is
  // taken before the open either. Whatever the name leads to by then, the
  // opened descriptor's own look decides: a FIFO or device is never read and
  // never blocks (it reads as empty), and a failed open has its clearing done
  // first, as DOS orders it.
  uint16_t open_look(std::string_view path, bool listed_regular = false);
  // The clearing open_look left: the attributes the file is left with.
  uint8_t clear_looked();
  // The clearing open_look left, then dos_delete(path): only what the delete
  // depends on, read-only (the mode), is cleared; the hidden, system and
  // archive bits go with the file, unread. A file that stays after all (its
  // delete failed) is cleared in full.
  uint16_t delete_looked(std::string_view path);
  // Reads up to n bytes at offset; *got is what was read.
  uint16_t read_at(int64_t offset, void* buf, size_t n, size_t* got);
  uint16_t write(std::string_view data);
  uint16_t size(int64_t* out);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int64_t read_size_ = -1;  // a file opened for reading: its size when opened
  // open_look: fd_ is on a regular file whose clearing is still to come
  // (`look_` its descriptor's look), or the clearing was done and left `cleared_`.
  bool pending_ = false;
  struct stat look_ {};
  uint8_t cleared_ = kAttrArchive;
};

uint16_t dos_read_file(std::string_view path, std::string* contents);
// Appends to an existing file (2 when it is missing).
uint16_t dos_append_file(std::string_view path, std::string_view data);
// Creates an empty file, replacing nothing: 80 when it exists.
uint16_t dos_create_new(std::string_view path);

}  // namespace host
