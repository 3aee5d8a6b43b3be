// SCAN.EXE's own unpacking: the kinds ClamAV does not read (ARC, PAK, LHA,
// RAR) and every container they may hide in, opened by the kit's tools so
// that nothing depends on what ClamAV happens to open.
#include "kit/peek.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kit/budget.h"
#include "kit/file_bytes.h"
#include "kit/kit.h"

namespace kit {

namespace {

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

uint32_t crc_of(std::string_view b, size_t at, size_t n) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data() + at), static_cast<uInt>(n)));
}

// ---- LHA ----

// "-lh?-", "-lz?-", "-pm?-" at `at`.
bool lha_method_at(std::string_view b, size_t at) {
  if (at + 5 > b.size() || b[at] != '-' || b[at + 4] != '-') return false;
  return (b[at + 1] == 'l' && (b[at + 2] == 'h' || b[at + 2] == 'z')) ||
         (b[at + 1] == 'p' && b[at + 2] == 'm');
}

// The extended headers of a level 2 or 3 header from `at` up to the header's
// end: each names its own size, the last one is 0 long.
bool ext_chain_fits(std::string_view b, size_t at, size_t end, size_t width) {
  size_t next = width == 2 ? le16(b, at - 2) : le32(b, at - 4);
  while (next != 0) {
    if (next < width + 1 || at + next > end) return false;
    at += next;
    next = width == 2 ? le16(b, at - 2) : le32(b, at - 4);
  }
  return at == end;
}

// The size of the LHA member whose header starts at `h` (header and data,
// up to the end of the bytes), 0 when no sound header starts there.
size_t lha_member(std::string_view b, size_t h) {
  if (h + 24 > b.size() || !lha_method_at(b, h + 2)) return 0;
  const int level = static_cast<unsigned char>(b[h + 20]);
  const size_t packed = le32(b, h + 7);
  size_t header = 0;
  if (level == 0 || level == 1) {
    const size_t size = static_cast<unsigned char>(b[h]);
    const size_t name = static_cast<unsigned char>(b[h + 21]);
    if (size < 22 + name || h + 2 + size > b.size()) return 0;
    unsigned sum = 0;
    for (size_t i = h + 2; i < h + 2 + size; ++i) sum += static_cast<unsigned char>(b[i]);
    if ((sum & 0xff) != static_cast<unsigned char>(b[h + 1])) return 0;
    header = 2 + size;
  } else if (level == 2) {
    header = le16(b, h);
    if (header < 26 || h + header > b.size() || !ext_chain_fits(b, h + 26, h + header, 2)) return 0;
  } else if (level == 3) {
    if (le16(b, h) != 4 || h + 32 > b.size()) return 0;
    header = le32(b, h + 24);
    if (header < 32 || header > b.size() - h || !ext_chain_fits(b, h + 32, h + header, 4)) return 0;
  } else {
    return 0;
  }
  // Data cut short still leaves an LHA archive: a damaged one.
  return std::min(header + packed, b.size() - h);
}

// From a sound first header: member after member to the end mark (a 0 byte)
// or the last sound header. `closed`: whether the end mark was there.
size_t lha_end(std::string_view b, size_t h, bool* closed) {
  while (size_t n = lha_member(b, h)) h += n;
  *closed = h < b.size() && b[h] == '\0';
  return *closed ? h + 1 : h;
}

// ---- RAR ----

// Where a RAR archive's main header checks out after the signature at `at`.
bool rar_at(std::string_view b, size_t at) {
  static constexpr char kSig[] = "Rar!\x1a\x07";
  if (at + 20 > b.size() || b.compare(at, 6, kSig, 6) != 0) return false;
  if (b[at + 6] == '\0') {
    // RAR 4: CRC16 (the low half of a CRC32) over a main header of type 0x73.
    const size_t m = at + 7;
    const size_t size = le16(b, m + 5);
    if (static_cast<unsigned char>(b[m + 2]) != 0x73 || size < 7 || m + size > b.size())
      return false;
    return (crc_of(b, m + 2, size - 2) & 0xffff) == le16(b, m);
  }
  if (b[at + 6] == '\x01' && b[at + 7] == '\0') {
    // RAR 5: CRC32, then the header's size (a vint) and the header itself.
    const size_t m = at + 8;
    size_t size = 0, i = m + 4;
    for (int shift = 0; i < b.size() && shift < 21; shift += 7) {
      const unsigned char c = static_cast<unsigned char>(b[i++]);
      size |= static_cast<size_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) {
        if (size == 0 || i + size > b.size()) return false;
        return crc_of(b, m + 4, i - (m + 4) + size) == le32(b, m) && b[i] == '\x01';
      }
    }
  }
  return false;
}

// A RAR 5 number: 7 bits a byte, low first; false past `end` or 64 bits.
bool vint_at(std::string_view b, size_t* at, size_t end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; *at < end && shift < 64; shift += 7) {
    const unsigned char c = static_cast<unsigned char>(b[(*at)++]);
    *v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Where each walk of a chain of headers ended, by every header it passed:
// chains that join (a crafted file may make many join one long chain) are
// walked once, so that the search stays linear in the bytes.
class Walks {
 public:
  // True, with where it ended, when a walk passed `h` before; else `h` is
  // noted as passed by this walk.
  bool passed(size_t h, size_t* end) {
    auto it = ends_.find(h);
    if (it != ends_.end()) {
      *end = it->second;
      return true;
    }
    path_.push_back(h);
    return false;
  }
  size_t ended(size_t end) {
    for (size_t h : path_) ends_[h] = end;
    path_.clear();
    return end;
  }

 private:
  std::unordered_map<size_t, size_t> ends_;
  std::vector<size_t> path_;
};

// Just past the end block of the RAR 4 whose first block is at `h`, walking
// its blocks as their sizes say; 0 when a block's CRC fails, the bytes end
// first, or a block is one whose size its reader might count otherwise
// (64-bit sizes, the old blocks of RAR 2).
size_t rar4_closed_end(std::string_view b, size_t h, Walks* walks) {
  for (size_t known = 0; h + 7 <= b.size();) {
    if (walks->passed(h, &known)) return walks->ended(known);
    const unsigned type = static_cast<unsigned char>(b[h + 2]);
    const uint32_t flags = le16(b, h + 3);
    const size_t size = le16(b, h + 5);
    if (size < 7 || size > b.size() - h || (crc_of(b, h + 2, size - 2) & 0xffff) != le16(b, h))
      break;
    const bool data = type == 0x74 || type == 0x7a;  // a file, a service block
    if (data != ((flags & 0x8000) != 0) || (data && ((flags & 0x100) || size < 11))) break;
    if (type == 0x7b) return walks->ended(h + size);
    if (type != 0x73 && !data) break;
    const uint64_t next = h + size + (data ? le32(b, h + 7) : 0);
    if (next > b.size()) break;
    h = static_cast<size_t>(next);
  }
  return walks->ended(0);
}

// The same for a RAR 5 (whose encrypted headers cannot be walked).
size_t rar5_closed_end(std::string_view b, size_t h, Walks* walks) {
  for (size_t known = 0; h + 5 <= b.size();) {
    if (walks->passed(h, &known)) return walks->ended(known);
    size_t i = h + 4;
    uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
    if (!vint_at(b, &i, std::min(b.size(), h + 7), &size) || size == 0 || size > b.size() - i ||
        crc_of(b, h + 4, i - (h + 4) + size) != le32(b, h))
      break;
    const size_t end = i + size;
    if (!vint_at(b, &i, end, &type) || !vint_at(b, &i, end, &flags)) break;
    if ((flags & 1) && !vint_at(b, &i, end, &extra)) break;
    if ((flags & 2) && !vint_at(b, &i, end, &data)) break;
    if (type == 5) return walks->ended(end);
    if (type < 1 || type > 3 || data > b.size() - end) break;  // 4: encrypted headers
    h = end + static_cast<size_t>(data);
  }
  return walks->ended(0);
}

// ---- ARC and PAK ----

// The size of the ARC or PAK header at `h` when it is one a writer would
// make: the marker, a method the kit reads (1 to 9 ARC's, 10 and 11 PAK's),
// a name of printable bytes ended within its 13, a packed size the bytes
// hold (a stored one as long as the file); 0 otherwise.
size_t arc_header_at(std::string_view b, size_t h) {
  if (b.size() - h < 25 || b[h] != '\x1a') return 0;
  const int method = static_cast<unsigned char>(b[h + 1]);
  const size_t header = method == 1 ? 25 : 29;  // method 1 has no unpacked size
  if (method < 1 || method > 11 || b.size() - h < header) return 0;
  size_t name = h + 2;
  for (; name < h + 15 && b[name] != '\0'; ++name) {
    const unsigned char c = static_cast<unsigned char>(b[name]);
    if (c <= 0x20 || c == 0x7f || c == 0xff) return 0;
  }
  if (name == h + 2 || name == h + 15) return 0;
  const size_t packed = le32(b, h + 15);
  if (packed > b.size() - h - header) return 0;
  if (method == 2 && le32(b, h + 25) != packed) return 0;
  return header;
}

// Where the ARC whose first header is at `h` ends: header after header, each
// at the packed end of the one before, to the end mark (1A 00) or the end of
// the bytes; 0 when the chain breaks. `closed`: whether the end mark was
// there.
size_t arc_end(std::string_view b, size_t h, bool* closed, Walks* walks) {
  size_t end = 0;  // twice the end, plus 1 when closed
  while (!walks->passed(h, &end)) {
    const size_t header = arc_header_at(b, h);
    if (header == 0) {
      end = 0;
      break;
    }
    h += header + le32(b, h + 15);
    if (h == b.size()) {
      end = 2 * h;
      break;
    }
    if (b.size() - h >= 2 && b[h] == '\x1a' && b[h + 1] == '\0') {
      end = 2 * (h + 2) + 1;
      break;
    }
  }
  walks->ended(end);
  *closed = end & 1;
  return end / 2;
}

// ---- unpacking ----

// Each kind through the stand-in the tester tests and extracts it with, so
// that what the scan unpacks is what a run would; into the current
// directory.
std::function<int()> start_unpacker(StartKind kind, const std::string& path) {
  switch (kind) {
    case StartKind::kZip:
      return [path] { return unzip_main({"-d", path}); };
    case StartKind::kArj:
      return [path] { return arj_main({"X", "-Y", path}); };
    case StartKind::kLha:
      return [path] { return lha_main({"X", path}); };
    case StartKind::kArc:
      return [path] { return unpack_arc_kind(path, "SCAN"); };
    case StartKind::kRar:
      return [path] { return unrar_main({"X", path}); };
    case StartKind::k7z:
      return [path] { return sevenzip_main({"X", path}); };
    case StartKind::kTar:
    case StartKind::kGzip:
    case StartKind::kBzip2:
    case StartKind::kXz:
      return [path] { return tar_main({"X", path}); };
    case StartKind::kCab:
      return [path] { return uncab_main({"X", path}); };
    case StartKind::kNone:
      break;
  }
  return nullptr;
}

// A file an unpack wrote.
struct Made {
  std::string path;
  size_t size;
};

// Regular files below `dir`, links and devices left out; false when a
// directory cannot be read or a path is too long to open.
bool files_below(const std::string& dir, std::vector<Made>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.push_back(de->d_name);
  }
  closedir(d);
  bool ok = true;
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st;
    if (path.size() >= PATH_MAX || lstat(path.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISREG(st.st_mode)) {
      out->push_back({path, static_cast<size_t>(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
      ok = files_below(path, out) && ok;
    }
  }
  return ok;
}

// Whether the file at `path` holds exactly `want`.
bool same_bytes(const std::string& path, std::string_view want, std::string* buf) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  buf->resize(size_t{64} << 10);
  size_t at = 0;
  bool same = true;
  while (same) {
    const ssize_t n = read(fd, buf->data(), buf->size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == want.size();
      break;
    }
    const size_t got = static_cast<size_t>(n);
    same = got <= want.size() - at && std::memcmp(buf->data(), want.data() + at, got) == 0;
    at += got;
  }
  close(fd);
  return same;
}

// The files one container's unpacks wrote, each of them looked into in turn,
// and where in the container's bytes they lie (a stored member, whatever its
// container's kind): an archive found inside the container that such a file
// holds whole, where the file's own look finds it too, need not be unpacked
// a second time.
class Written {
 public:
  explicit Written(std::string_view bytes) : bytes_(bytes) {}

  void add(std::vector<Made>* made) {
    for (Made& m : *made) files_.push_back({std::move(m.path), m.size, 0});
  }

  // Whether `e` lies whole, to its end mark, in a written file that finds it
  // at the same place: a file that starts where `e` does first, then any.
  bool holds(const Embedded& e) {
    if (e.closed == 0) return false;
    if (in_a_file(e)) return true;
    index_new();
    return (find_at(e.start) && in_a_file(e)) || (find_new() && in_a_file(e));
  }

 private:
  static constexpr size_t kKey = 24;  // less than any closed archive
  static constexpr int kTries = 8;    // whole compares a file is worth
  struct File {
    std::string path;
    size_t size;
    int tries;
  };
  struct Place {
    size_t start, size;
    bool image;                  // an image: its hits are unpacked where they lie
    std::vector<Embedded> hits;  // what its own search finds
  };

  bool in_a_file(const Embedded& e) const {
    for (const Place& at : places_) {
      if (at.image || e.start < at.start || e.closed > at.start + at.size) continue;
      for (const Embedded& in : at.hits) {
        if (in.kind == e.kind && in.start == e.start - at.start) return true;
      }
    }
    return false;
  }

  // Reads the first bytes of each file added since.
  void index_new() {
    for (; indexed_ < files_.size(); ++indexed_) {
      std::string key(kKey, '\0');
      if (files_[indexed_].size >= kKey && head_of(files_[indexed_].path, &key)) {
        const uint64_t h = hash(key);
        keys_.insert(h);
        seen_[h >> 58] |= uint64_t{1} << (h >> 52 & 63);
        by_head_.emplace(std::move(key), indexed_);
      }
    }
  }

  // The largest file whose bytes lie at `at`; false when none does.
  bool find_at(size_t at) {
    if (bytes_.size() - at < kKey) return false;
    for (const Place& p : places_) {
      if (p.start == at) return false;  // the largest one is known
    }
    size_t best = 0;
    auto [it, end] = by_head_.equal_range(std::string(bytes_.substr(at, kKey)));
    for (; it != end; ++it) {
      File& f = files_[it->second];
      if (f.size > best && f.size <= bytes_.size() - at && f.tries < kTries) {
        ++f.tries;
        if (same_bytes(f.path, bytes_.substr(at, f.size), &buf_)) best = f.size;
      }
    }
    if (best == 0) return false;
    const std::string_view in = bytes_.substr(at, best);
    places_.push_back({at, best, image_magic(in), embedded_archives(in)});
    return true;
  }

  // Where the files added since lie, each looked for once through the bytes.
  bool find_new() {
    if (located_ == indexed_) return false;
    located_ = indexed_;
    bool found = false;
    uint64_t h = 0, top = 1;
    for (size_t i = 0; i < kKey; ++i) top *= kBase;
    for (size_t i = 0; i < bytes_.size(); ++i) {
      h = h * kBase + static_cast<unsigned char>(bytes_[i]);
      if (i >= kKey) h -= top * static_cast<unsigned char>(bytes_[i - kKey]);
      if (i + 1 >= kKey && (seen_[h >> 58] >> (h >> 52 & 63) & 1) && keys_.count(h))
        found = find_at(i + 1 - kKey) || found;
    }
    return found;
  }

  static constexpr uint64_t kBase = 0x100000001b3;
  static uint64_t hash(std::string_view key) {
    uint64_t h = 0;
    for (unsigned char c : key) h = h * kBase + c;
    return h;
  }

  static bool head_of(const std::string& path, std::string* key) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pread(fd, key->data(), kKey, 0) == static_cast<ssize_t>(kKey);
    close(fd);
    return ok;
  }

  std::string_view bytes_;
  std::vector<File> files_;
  std::unordered_multimap<std::string, size_t> by_head_;
  std::unordered_set<uint64_t> keys_;
  uint64_t seen_[64] = {};  // a bit for each key's top 12 bits: most bytes pass on at once
  std::vector<Place> places_;
  size_t indexed_ = 0, located_ = 0;
  std::string buf_;
};

struct Work {
  std::string path;
  bool start_too;
  int level;
};

class Looker {
 public:
  explicit Looker(Peek* p) : p_(p) {}

  void run(const std::string& file, bool start_too) {
    todo_.push_back({file, start_too, 0});
    while (!todo_.empty()) {
      Work w = std::move(todo_.back());
      todo_.pop_back();
      one(w);
    }
  }

 private:
  // Runs `unpack` in a fresh directory; what came out is scanned and looked
  // into, also when the tool failed part-way, and added to `written`.
  void unpack_into(const std::string& what, const std::function<int()>& unpack, int level,
                   Written* written) {
    if (level >= kMaxTreeDepth) {
      say("SCAN: " + what + ": nested too deep to unpack");
      p_->sealed.push_back(what);
      return;
    }
    ++p_->unpacks;
    std::string into = make_temp_dir(p_->dir, "p.");
    const std::string back = start_dir();
    bool ok = !into.empty() && chdir(into.c_str()) == 0;
    if (ok) {
      remember_start_dir();
      ok = unpack() == kPass;
      if (chdir(back.c_str()) != 0) ok = false;
      remember_start_dir();
    }
    std::vector<Made> got;
    if (!into.empty() && !files_below(into, &got)) ok = false;
    if (!into.empty()) count(into);
    if (!ok) p_->sealed.push_back(what);
    for (const Made& g : got) {
      p_->from[g.path] = what;
      p_->files.push_back(g.path);
      todo_.push_back({g.path, true, level + 1});
    }
    written->add(&got);
  }

  // An archive inside other bytes, handed to its reader as a file of its own.
  void unpack_embedded(const Work& w, std::string_view bytes, const Embedded& e, Written* written) {
    std::string dir = make_temp_dir(p_->dir, "e.");
    static constexpr const char* kCopy[] = {"/A.LZH", "/A.RAR", "/A.ARC"};
    const std::string copy = dir + kCopy[e.kind];
    std::string_view part = bytes.substr(e.start, e.end - e.start);
    // nomarch wants the end mark an ARC cut short at the end of a file lacks.
    std::string marked;
    if (e.kind == Embedded::kArc && e.closed == 0) {
      marked = std::string(part) + std::string("\x1a\0", 2);
      part = marked;
    }
    if (dir.empty() || !write_file(copy, part)) {
      p_->sealed.push_back(w.path);
      return;
    }
    if (e.kind == Embedded::kArc) {
      unpack_into(
          w.path, [copy] { return unpack_arc_kind(copy, "SCAN"); }, w.level, written);
    } else if (e.kind == Embedded::kLha) {
      unpack_into(
          w.path,
          [copy] {
            return lha_main({"X", copy});
          },
          w.level, written);
    } else {
      unpack_into(
          w.path,
          [copy] {
            return unrar_main({"X", copy});
          },
          w.level, written);
    }
    unlink(copy.c_str());
  }

  // A stored archive lies in its container's bytes, where the search finds
  // it again although the container's unpack wrote it out: unpacking both
  // costs work that grows with the square of the nesting. A hit is left to
  // a file this container's unpacks wrote when its headers checked out up
  // to its end mark (`closed`), the file holds those bytes, and the file's
  // own look finds the hit at the same place (at the file's start as its
  // start kind, or further in by its own search). That look runs one level
  // deeper, still above the depth cap. lhasa, unar and nomarch read from the
  // first byte and stop at the end mark: from the file they read the same
  // bytes as from the hit, so nothing is lost. Anything else (after an end
  // mark, in a gap or a comment, a file that differs, a hit whose reader
  // might read on) is unpacked on its own.
  bool covered(const Work& w, const Embedded& e, Written* written) {
    return w.level + 1 < kMaxTreeDepth && written->holds(e);
  }

  void one(const Work& w) {
    FileBytes m(w.path, &buf_);
    if (!m.ok()) {
      p_->sealed.push_back(w.path);
      return;
    }
    const std::string_view bytes = m.bytes();
    // Hashed only where the run has judged something, or where the digest
    // is kept for a later scan.
    std::optional<Digest> digest;
    auto digest_now = [&]() -> const Digest& {
      if (!digest) digest = digest_of(bytes);
      return *digest;
    };
    auto known = [&] { return p_->memo && !p_->memo->empty() && p_->memo->known(digest_now()); };
    // Judged whole in an earlier scan of this run: the same bytes were
    // scanned clean, and opened with all they held scanned clean.
    if (w.start_too && known()) {
      p_->judged.push_back(w.path);
      return;
    }
    if (p_->read) p_->read(w.path, bytes);
    const std::string_view head = bytes.substr(0, 512);  // a tar names itself at 257
    // An image's other form (a disk's sectors, a GIF's joined blocks) may
    // hold an archive whole that the image's bytes hold only in pieces: it
    // is looked into as what came out of the image. The image's own bytes
    // are searched too: an archive may trail the picture.
    const size_t forms = p_->files.size();
    if (look_into_image(w.path, head, p_)) {
      for (size_t i = forms; i < p_->files.size(); ++i) {
        p_->from[p_->files[i]] = w.path;
        todo_.push_back({p_->files[i], true, w.level + 1});
      }
    }
    const StartKind kind = start_kind(head);
    const std::vector<Embedded> inside = embedded_archives(bytes);
    const std::function<int()> unpack = w.start_too ? start_unpacker(kind, w.path) : nullptr;
    // Its own kind unpacked by the tester: what lies further in was opened.
    if (!w.start_too && !inside.empty() && known()) return;
    // Whole: a container with its own kind, or what came out of one (the
    // files the tester extracts from it later).
    if (p_->memo && w.start_too && (w.level > 0 || unpack || !inside.empty()))
      p_->opened.push_back(digest_now());
    Written written(bytes);
    if (unpack) unpack_into(w.path, unpack, w.level, &written);
    for (const Embedded& e : inside) {
      // The file's own kind at its start is unpacked above, or by the tester.
      if (e.start == 0 &&
          (kind == StartKind::kLha || kind == StartKind::kRar || kind == StartKind::kArc))
        continue;
      if (covered(w, e, &written)) continue;
      unpack_embedded(w, bytes, e, &written);
    }
  }

  void count(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    TreeTotals t = measure_tree(fd, 0);
    close(fd);
    p_->bytes += t.bytes;
    p_->entries += t.entries;
  }

  Peek* p_;
  std::vector<Work> todo_;
  std::string buf_;  // the bytes of each small file looked into, in turn
};

// An ARC or PAK header: marker, method, a name ended within its 13 bytes,
// a packed size the file can hold.
bool arc_header(std::string_view b) {
  if (b.size() < 2 || b[0] != '\x1a') return false;
  const int method = static_cast<unsigned char>(b[1]);
  if (method == 0) return b.size() == 2;  // an empty archive
  if (method > 11 || b.size() < 29) return false;
  size_t name = 2;
  while (name < 15 && b[name] != '\0') {
    if (static_cast<unsigned char>(b[name]) < 0x20) return false;
    ++name;
  }
  return name > 2 && name < 15;
}

}  // namespace

StartKind start_kind(std::string_view b) {
  auto at = [&](size_t off, std::string_view magic) {
    return b.size() >= off + magic.size() && b.compare(off, magic.size(), magic) == 0;
  };
  if (at(0, "PK\x03\x04")) return StartKind::kZip;
  if (at(0, "\x60\xea")) return StartKind::kArj;
  if (b.size() >= 7 && lha_method_at(b, 2)) return StartKind::kLha;
  if (at(0, "Rar!\x1a\x07")) return StartKind::kRar;
  if (at(0, "7z\xbc\xaf\x27\x1c")) return StartKind::k7z;
  if (at(0, std::string_view("\xfd"
                             "7zXZ\0",
                             6)))
    return StartKind::kXz;
  if (at(0, "\x1f\x8b\x08")) return StartKind::kGzip;
  if (at(0, "BZh") && b.size() >= 10 && b[3] >= '1' && b[3] <= '9' && at(4, "1AY&SY"))
    return StartKind::kBzip2;
  if (at(0, std::string_view("MSCF\0\0\0\0", 8))) return StartKind::kCab;
  if (at(257, "ustar")) return StartKind::kTar;
  if (arc_header(b)) return StartKind::kArc;
  return StartKind::kNone;
}

std::vector<Embedded> embedded_archives(std::string_view b) {
  std::vector<Embedded> out;
  // The next '-' (an LHA method), 'R' (a RAR signature) and 1A (an ARC
  // header) from `at`, each searched for again only once passed: one read
  // of the bytes.
  auto next = [&](char c, size_t from) {
    const void* hit = std::memchr(b.data() + from, c, b.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - b.data()) : b.size();
  };
  size_t at = 0, dash = next('-', 0), r = next('R', 0), sub = next('\x1a', 0);
  // An archive's own later headers are no archives of their own.
  size_t lha_from = 0, arc_from = 0;
  Walks rar4, rar5, arc;
  while (at < b.size()) {
    if (dash < at) dash = next('-', at);
    if (r < at) r = next('R', at);
    if (sub < at) sub = next('\x1a', at);
    const size_t pos = std::min({dash, r, sub});
    if (pos >= b.size()) break;
    bool closed = false;
    size_t end = 0;
    if (pos == dash && pos >= 2 && pos - 2 >= lha_from && lha_member(b, pos - 2)) {
      // What lies in its headers and members is searched too: lhasa writes
      // out no comment, nor what a packed member's bytes hold.
      end = lha_end(b, pos - 2, &closed);
      out.push_back({Embedded::kLha, pos - 2, end, closed ? end : 0});
      lha_from = end;
      at = pos + 1;
    } else if (pos == r && rar_at(b, pos)) {
      const size_t closed_end = b[pos + 6] == '\0' ? rar4_closed_end(b, pos + 7, &rar4)
                                                   : rar5_closed_end(b, pos + 8, &rar5);
      out.push_back({Embedded::kRar, pos, b.size(), closed_end});
      at = pos + 7;
    } else if (pos == sub && pos >= arc_from && (end = arc_end(b, pos, &closed, &arc)) != 0) {
      // What lies in its entries is searched too: the kit reads only the
      // chain, and a RAR or LHA in it is found on its own.
      out.push_back({Embedded::kArc, pos, end, closed ? end : 0});
      arc_from = end;
      at = pos + 1;
    } else {
      at = pos + 1;
    }
  }
  return out;
}

void look_into(const std::string& file, bool start_too, Peek* p) {
  Looker(p).run(file, start_too);
}

std::string peek_name(const Peek& p, const std::string& path,
                      const std::function<std::string(const std::string&)>& shown) {
  std::string name, at = path;
  for (int level = 0; level <= kMaxTreeDepth; ++level) {
    auto it = p.from.find(at);
    if (it == p.from.end()) break;
    // The part below the directory it was unpacked into.
    std::string inner = at.substr(p.dir.size() + 1);
    inner = inner.substr(inner.find('/') + 1);
    name = " > " + inner + name;
    at = it->second;
  }
  return shown(at) + name;
}

void give_back(const Peek& p) {
  Budget budget;
  if ((p.bytes > 0 || p.entries > 0) && budget.open(dir_name(p.dir)))
    budget.charge(-p.bytes, -p.entries);
}

}  // namespace kit
