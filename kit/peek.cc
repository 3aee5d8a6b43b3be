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
#include <cstring>
#include <functional>

#include "kit/budget.h"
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
// or the last sound header.
size_t lha_end(std::string_view b, size_t h) {
  while (size_t n = lha_member(b, h)) h += n;
  if (h < b.size() && b[h] == '\0') ++h;
  return h;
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

// ---- reading a file ----

// A file's bytes, mapped: the search reads them once, without a copy.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        data_ = static_cast<const char*>(m);
        size_ = static_cast<size_t>(st.st_size);
        madvise(m, size_, MADV_SEQUENTIAL);
      }
    }
    ok_ = fstat(fd, &st) == 0;
    close(fd);
  }
  ~Mapped() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return ok_; }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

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

// Regular files below `dir`, links and devices left out; false when a
// directory cannot be read or a path is too long to open.
bool files_below(const std::string& dir, std::vector<std::string>* out) {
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
      out->push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      ok = files_below(path, out) && ok;
    }
  }
  return ok;
}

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
  // into, also when the tool failed part-way.
  void unpack_into(const std::string& what, const std::function<int()>& unpack, int level) {
    if (level >= kMaxTreeDepth) {
      say("SCAN: " + what + ": nested too deep to unpack");
      p_->sealed.push_back(what);
      return;
    }
    std::string into = make_temp_dir(p_->dir, "p.");
    const std::string back = start_dir();
    bool ok = !into.empty() && chdir(into.c_str()) == 0;
    if (ok) {
      remember_start_dir();
      ok = unpack() == kPass;
      if (chdir(back.c_str()) != 0) ok = false;
      remember_start_dir();
    }
    std::vector<std::string> got;
    if (!into.empty() && !files_below(into, &got)) ok = false;
    if (!into.empty()) count(into);
    if (!ok) p_->sealed.push_back(what);
    for (std::string& g : got) {
      p_->from[g] = what;
      p_->files.push_back(g);
      todo_.push_back({std::move(g), true, level + 1});
    }
  }

  // An archive inside other bytes, handed to its reader as a file of its own.
  void unpack_embedded(const Work& w, std::string_view bytes, const Embedded& e) {
    std::string dir = make_temp_dir(p_->dir, "e.");
    const std::string copy = dir + (e.kind == Embedded::kLha ? "/A.LZH" : "/A.RAR");
    if (dir.empty() || !write_file(copy, bytes.substr(e.start, e.end - e.start))) {
      p_->sealed.push_back(w.path);
      return;
    }
    if (e.kind == Embedded::kLha) {
      unpack_into(
          w.path,
          [copy] {
            return lha_main({"X", copy});
          },
          w.level);
    } else {
      unpack_into(
          w.path,
          [copy] {
            return unrar_main({"X", copy});
          },
          w.level);
    }
    unlink(copy.c_str());
  }

  void one(const Work& w) {
    Mapped m(w.path);
    if (!m.ok()) {
      p_->sealed.push_back(w.path);
      return;
    }
    const std::string_view bytes = m.bytes();
    const std::string_view head = bytes.substr(0, 512);  // a tar names itself at 257
    if (look_into_image(w.path, head, p_)) return;
    const StartKind kind = start_kind(head);
    if (w.start_too) {
      if (std::function<int()> unpack = start_unpacker(kind, w.path)) {
        unpack_into(w.path, unpack, w.level);
      }
    }
    for (const Embedded& e : embedded_archives(bytes)) {
      // The file's own kind at its start is unpacked above, or by the tester.
      if (e.start == 0 && (kind == StartKind::kLha || kind == StartKind::kRar)) continue;
      unpack_embedded(w, bytes, e);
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
  // The next '-' (an LHA method) and 'R' (a RAR signature) from `at`, each
  // searched for again only once passed: one read of the bytes.
  auto next = [&](char c, size_t from) {
    const void* hit = std::memchr(b.data() + from, c, b.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - b.data()) : b.size();
  };
  size_t at = 0, dash = next('-', 0), r = next('R', 0);
  while (at < b.size()) {
    if (dash < at) dash = next('-', at);
    if (r < at) r = next('R', at);
    const size_t pos = std::min(dash, r);
    if (pos >= b.size()) break;
    if (pos == dash && pos >= 2 && lha_member(b, pos - 2)) {
      const size_t end = lha_end(b, pos - 2);
      out.push_back({Embedded::kLha, pos - 2, end});
      at = end;
    } else if (pos == r && rar_at(b, pos)) {
      out.push_back({Embedded::kRar, pos, b.size()});
      at = pos + 7;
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
