// What SCAN.EXE unpacks itself before ClamAV sees anything.
//
// Contract:
//  - Every file handed to look_into() is looked into with every kit tool that
//    reads its kind, whatever its size or name: ZIP, ARJ, ARC and PAK, 7z,
//    TAR, gzip, bzip2, xz and CAB by their first bytes; LHA, RAR, ARC and
//    PAK wherever they lie in the file (behind a self-extractor's code,
//    another file's bytes, at any offset). What comes out is looked into the
//    same way, down to kMaxTreeDepth levels, each unpack under the run's
//    extraction budget. An archive lying whole in the bytes of a file that
//    came out, where that file's own look finds it, is unpacked there only:
//    each level of stored archives costs one unpack. Bytes an earlier scan
//    of the run judged whole (`memo`: scanned clean, and, for a container,
//    opened with all it held scanned clean) are neither opened nor scanned
//    again: such a file is listed in `judged`. The memo keeps the containers
//    a look opened and what came out of them, which is what the tester
//    extracts next; the workspace's own files the scan record knows.
//  - Everything that came out is listed in `files`, to be scanned beside the
//    files themselves, also from an unpack that failed half-way.
//  - A container the kit knows by its bytes but cannot read whole (damaged,
//    an unknown method, encrypted, nested too deep, over a cap) is listed in
//    `sealed`: never clean, never a virus.
//  - Teledisk images are scanned as the raw image, GIF extension blocks
//    joined: neither form is one ClamAV reads. Each form is looked into as a
//    file that came out of the image, and the image's own bytes are searched
//    as any file's. A disk's gzip, bzip2 or xz stream at a sector's start is
//    unpacked by its own tool, as a file that came out of the image.
//  - Each file read is read once, whole, and handed to `read` when set.
//  - Nothing is written outside `dir`, which the caller owns and removes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/look_memo.h"

namespace kit {

struct Peek {
  std::string dir;                          // where unpacked things go (made by the caller)
  std::vector<std::string> files;           // what came out
  std::vector<std::string> sealed;          // what could not be unpacked
  int64_t bytes = 0, entries = 0;           // what came out, as the run's account counted it
  std::map<std::string, std::string> from;  // what came out -> the file it came out of
  int unpacks = 0;                          // tool runs, each one unpack
  const LookMemo* memo = nullptr;           // bytes judged whole earlier in the run
  std::vector<Digest> opened;               // bytes this look judges whole, if all is clean
  std::vector<std::string> judged;          // files the memo knows: neither looked into nor scanned
  // Handed the bytes of every file the look reads, as it reads them: a
  // scanner in this process scans them there, and the file is read once.
  std::function<void(const std::string& path, std::string_view bytes)> read;
};

// A file that came out, named for the sysop by where it came from:
// "D:\UP\X.ZIP > IN.TAR > EVIL.COM". `shown` gives a real file's name.
std::string peek_name(const Peek& p, const std::string& path,
                      const std::function<std::string(const std::string&)>& shown);

// `start_too` false: the file's own kind was unpacked already (the upload,
// extracted by the tester); only what lies further in is looked for.
void look_into(const std::string& file, bool start_too, Peek* p);

// Gives the run's account back what the look counted, once `dir` is gone:
// the account bounds what a run extracts and keeps, and a look keeps
// nothing. While the scan runs, every level of it draws on what the run has
// left.
void give_back(const Peek& p);

// ---- pure parts ----

// The kinds the kit knows by a file's first bytes.
enum class StartKind { kNone, kZip, kArj, kArc, kLha, kRar, k7z, kTar, kGzip, kBzip2, kXz, kCab };
StartKind start_kind(std::string_view head);

// An archive lying inside other bytes: [start, end) is what its reader needs.
// `closed` is just past its end mark when every header up to it checked out
// (its reader reads no further), 0 when the reader may read on to `end`.
struct Embedded {
  enum Kind { kLha, kRar, kArc } kind;
  size_t start;
  size_t end;
  size_t closed = 0;
};
// Every LHA, RAR, ARC and PAK archive in `bytes`, in order. An LHA is known
// by a header whose check fields hold, and runs to its end mark or its last
// sound header; a RAR by its signature and a main header whose CRC holds,
// and runs to the end of the bytes; an ARC or PAK by a chain of sound
// headers, each at the packed end of the one before, up to its end mark or
// the end of the bytes.
std::vector<Embedded> embedded_archives(std::string_view bytes);

// ---- images (peek_images.cc) ----

// A Teledisk image or a GIF: the form ClamAV can read goes into p->files;
// true when the file was one of them.
bool look_into_image(const std::string& file, std::string_view head, Peek* p);
// Whether a file of these first bytes may be taken for an image above.
bool image_magic(std::string_view head);

}  // namespace kit
