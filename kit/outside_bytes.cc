#include "kit/outside_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "kit/kit.h"
#include "kit/peek.h"

namespace kit {

namespace {

uint16_t le16(std::string_view b, int64_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t le32(std::string_view b, int64_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

uint64_t le64(std::string_view b, int64_t at) {
  return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

bool mark_at(std::string_view b, int64_t at, const char* mark) {
  return at >= 0 && at + 4 <= static_cast<int64_t>(b.size()) && b.compare(at, 4, mark, 4) == 0;
}

constexpr const char* kLocal = "PK\x03\x04";
constexpr const char* kCentral = "PK\x01\x02";
constexpr const char* kEnd = "PK\x05\x06";
constexpr const char* kEnd64 = "PK\x06\x06";
constexpr const char* kLocator64 = "PK\x06\x07";
constexpr const char* kDescriptor = "PK\x07\x08";
constexpr int64_t kEndSize = 22;
constexpr int64_t kMaxComment = 65535;
constexpr uint32_t kFull32 = 0xFFFFFFFF;

struct Central {
  uint16_t made_by, flags, method;
  uint64_t csize, usize, local;
  uint32_t external;
  std::string_view name;
};

// Sizes and offset that stand in the ZIP64 extra field, in its order, for
// each field of the header that holds all ones.
bool apply_zip64(std::string_view extra, Central* c) {
  int64_t at = 0;
  while (at + 4 <= static_cast<int64_t>(extra.size())) {
    const uint16_t id = le16(extra, at), len = le16(extra, at + 2);
    if (at + 4 + len > static_cast<int64_t>(extra.size())) return false;
    if (id == 0x0001) {
      int64_t p = at + 4;
      const int64_t end = p + len;
      for (uint64_t* v : {&c->usize, &c->csize, &c->local}) {
        if (*v != kFull32) continue;
        if (p + 8 > end) return false;
        *v = le64(extra, p);
        p += 8;
      }
      return true;
    }
    at += 4 + len;
  }
  return c->usize != kFull32 && c->csize != kFull32 && c->local != kFull32;
}

// A plain file: what the extraction writes out as it is packed.
// Directories, links and devices come out as something else or not at all.
bool plain_file(const Central& c) {
  if ((c.flags & 1) || c.csize == 0) return false;
  if (c.name.empty() || c.name.back() == '/' || c.name.back() == '\\') return false;
  const unsigned host = c.made_by >> 8;
  const uint32_t type = (c.external >> 16) & 0170000;
  if (host == 3 && type != 0 && type != 0100000) return false;
  return true;
}

// Deflated data that hardly shrank is mostly stored blocks, whose bytes are
// the file's own; packed data proper is small and is kept.
bool worth_unpacking(const Central& c) {
  return c.method == 8 && c.csize >= 16384 && c.csize * 10 >= c.usize * 9;
}

}  // namespace

std::vector<Span> stored_blocks(std::string_view packed, uint64_t size) {
  std::vector<Span> out;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  // A block that begins at this bit: a stored one's bytes follow its
  // length and the length's complement, from the next whole byte.
  auto block_at = [&](uint64_t bit) {
    const uint64_t at = bit / 8;
    if (at >= packed.size()) return;
    unsigned v = static_cast<unsigned char>(packed[at]);
    if (at + 1 < packed.size())
      v |= static_cast<unsigned>(static_cast<unsigned char>(packed[at + 1])) << 8;
    if (((v >> (bit % 8)) >> 1 & 3) != 0) return;
    const uint64_t len_at = (bit + 3 + 7) / 8;
    if (len_at + 4 > packed.size()) return;
    const uint16_t len = le16(packed, static_cast<int64_t>(len_at));
    if (static_cast<uint16_t>(~le16(packed, static_cast<int64_t>(len_at) + 2)) != len || len == 0)
      return;
    out.push_back({static_cast<int64_t>(len_at + 4), static_cast<int64_t>(len_at + 4 + len)});
  };
  block_at(0);
  static thread_local unsigned char sink[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    rc = inflate(&z, Z_BLOCK);
    // Stopped after a block's end code: the next block's header is next
    // (none after the last block's). A stream cut short ends unfinished.
    if (rc == Z_OK && (z.data_type & 128) && !(z.data_type & 64)) {
      const uint64_t used = packed.size() - z.avail_in;
      block_at(used * 8 - static_cast<uint64_t>(z.data_type & 7));
    }
  }
  // Only a stream that ends exactly where the entry's packed bytes do, with
  // the file's whole size, leaves nothing in them unread.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return {};
  // The same block can be met twice (stopped at its end, then at the output's).
  std::sort(out.begin(), out.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Span> seams_around(const std::vector<Span>& left_out, int64_t size, int64_t width) {
  std::vector<Span> out;
  // The pieces come in file order, the left-out spans being apart: each
  // one overlaps or touches the last or begins a span of its own.
  auto add = [&](int64_t from, int64_t to) {
    from = std::max<int64_t>(0, from);
    to = std::min(size, to);
    if (from >= to) return;
    if (!out.empty() && from <= out.back().to) {
      out.back().to = std::max(out.back().to, to);
    } else {
      out.push_back({from, to});
    }
  };
  // No string crosses the file's own start or end.
  for (const Span& s : left_out) {
    if (s.from > 0) add(s.from - width, s.from + width);
    if (s.to < size) add(s.to - width, s.to + width);
  }
  return out;
}

bool cut_zip(std::string_view b, OutsideCut* cut) {
  *cut = OutsideCut();
  const int64_t size = static_cast<int64_t>(b.size());
  if (size < kEndSize) return false;
  // The end record: unzip takes the last one; a second one in reach makes
  // the reading doubtful.
  const int64_t lowest = std::max<int64_t>(0, size - kEndSize - kMaxComment);
  int64_t end = -1;
  for (int64_t at = size - kEndSize; at >= lowest; --at) {
    if (!mark_at(b, at, kEnd)) continue;
    if (end >= 0) return false;
    end = at;
  }
  if (end < 0) return false;
  if (le16(b, end + 4) != 0 || le16(b, end + 6) != 0 || le16(b, end + 8) != le16(b, end + 10))
    return false;  // more than one disk
  uint64_t count = le16(b, end + 10);
  uint64_t dir_size = le32(b, end + 12);
  uint64_t dir_at = le32(b, end + 16);
  if (end + kEndSize + le16(b, end + 20) > size) return false;
  cut->marks.push_back(end);
  int64_t dir_end = end;  // where the directory must stop
  if (count == 0xFFFF || dir_size == kFull32 || dir_at == kFull32) {
    const int64_t loc = end - 20;
    if (!mark_at(b, loc, kLocator64)) return false;
    const uint64_t rec = le64(b, loc + 8);
    if (rec > static_cast<uint64_t>(loc) || !mark_at(b, static_cast<int64_t>(rec), kEnd64))
      return false;
    const int64_t r = static_cast<int64_t>(rec);
    if (r + 56 > loc || static_cast<int64_t>(r + 12 + le64(b, r + 4)) != loc) return false;
    count = le64(b, r + 32);
    if (le64(b, r + 24) != count) return false;
    dir_size = le64(b, r + 40);
    dir_at = le64(b, r + 48);
    cut->marks.push_back(loc);
    cut->marks.push_back(r);
    dir_end = r;
  }
  if (dir_size > static_cast<uint64_t>(dir_end) || dir_at > static_cast<uint64_t>(dir_end))
    return false;
  // Bytes before the archive (a self-extractor's code) move every offset:
  // unzip reckons them from where the directory ends.
  const int64_t dir_start = dir_end - static_cast<int64_t>(dir_size);
  const int64_t extra = dir_start - static_cast<int64_t>(dir_at);
  if (extra < 0 || (extra > 0 && dir_end != end)) return false;
  if (extra > 0 && count > 0 && mark_at(b, static_cast<int64_t>(dir_at), kCentral)) return false;
  cut->zip_start = extra;
  std::vector<Span> out;  // what is left out
  int64_t at = dir_start;
  for (uint64_t i = 0; i < count; ++i) {
    if (!mark_at(b, at, kCentral) || at + 46 > dir_end) return false;
    Central c;
    c.made_by = le16(b, at + 4);
    c.flags = le16(b, at + 8);
    c.method = le16(b, at + 10);
    c.csize = le32(b, at + 20);
    c.usize = le32(b, at + 24);
    const int64_t n = le16(b, at + 28), e = le16(b, at + 30), k = le16(b, at + 32);
    c.external = le32(b, at + 38);
    c.local = le32(b, at + 42);
    if (at + 46 + n + e + k > dir_end) return false;
    c.name = b.substr(at + 46, n);
    if (!apply_zip64(b.substr(at + 46 + n, e), &c)) return false;
    cut->marks.push_back(at);
    at += 46 + n + e + k;
    if (c.local > static_cast<uint64_t>(size)) return false;
    const int64_t local = static_cast<int64_t>(c.local) + extra;
    if (!mark_at(b, local, kLocal) || local + 30 > size) return false;
    cut->marks.push_back(local);
    const int64_t data = local + 30 + le16(b, local + 26) + le16(b, local + 28);
    if (!plain_file(c) || le16(b, local + 8) != c.method ||
        b.substr(local + 30, le16(b, local + 26)) != c.name)
      continue;
    if (c.csize > static_cast<uint64_t>(size) || data > size - static_cast<int64_t>(c.csize))
      return false;
    const int64_t end_of_data = data + static_cast<int64_t>(c.csize);
    if (c.method == 0 && c.csize == c.usize) {
      out.push_back({data, end_of_data});
    } else if (worth_unpacking(c)) {
      for (const Span& s : stored_blocks(b.substr(data, c.csize), c.usize))
        out.push_back({data + s.from, data + s.to});
    }
    if ((c.flags & 8) && mark_at(b, end_of_data, kDescriptor)) cut->marks.push_back(end_of_data);
  }
  if (at != dir_end) return false;
  // Two entries may share their bytes: what is left out is the union.
  std::sort(out.begin(), out.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  std::vector<Span> merged;
  for (const Span& s : out) {
    if (!merged.empty() && s.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, s.to);
    } else {
      merged.push_back(s);
    }
  }
  int64_t from = 0;
  for (const Span& s : merged) {
    if (s.from > from) cut->outside.push_back({from, s.from});
    from = s.to;
  }
  cut->seams = seams_around(merged, size);
  if (from < size) cut->outside.push_back({from, size});
  std::sort(cut->marks.begin(), cut->marks.end());
  cut->marks.erase(std::unique(cut->marks.begin(), cut->marks.end()), cut->marks.end());
  return true;
}

namespace {

// A number in a tar header field: octal digits after any blanks, ended by a
// blank, a NUL or the field's end. False for anything else (GNU's base-256
// form too).
bool tar_octal(std::string_view f, int64_t* v) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  const size_t first = i;
  int64_t n = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (n > (int64_t{1} << 40)) return false;
    n = n * 8 + (f[i] - '0');
  }
  if (i == first) return false;
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return false;
  *v = n;
  return true;
}

// The header's check sum holds, reckoned either way tar accepts.
bool tar_sum_ok(std::string_view h) {
  int64_t want = 0;
  if (!tar_octal(h.substr(148, 8), &want)) return false;
  int64_t plain = 0, sign = 0;
  for (size_t i = 0; i < 512; ++i) {
    const bool in_field = i >= 148 && i < 156;
    plain += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    sign += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return want == plain || want == sign;
}

std::string_view c_string(std::string_view f) {
  return f.substr(0, std::min(f.size(), f.find('\0')));
}

}  // namespace

bool cut_tar(std::string_view b, OutsideCut* cut) {
  *cut = OutsideCut();
  const int64_t size = static_cast<int64_t>(b.size());
  struct Member {
    std::string key;  // the path as extracted, folded to one case
    bool file;
    Span data;
  };
  std::vector<Member> ms;
  int64_t at = 0;
  for (;;) {
    if (at + 512 > size) return false;  // no end: tar's reading is in doubt
    const std::string_view h = b.substr(at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // the end
    const bool posix = h.compare(257, 6, std::string_view("ustar\0", 6)) == 0;
    if (!posix && h.compare(257, 8, std::string_view("ustar  \0", 8)) != 0) return false;
    if (!tar_sum_ok(h)) return false;
    // Plain files and directories only: any other record (pax, long names,
    // links, volume labels, sparse files ...) may hold bytes or change how
    // tar reads on, and the whole upload goes to the scanner instead.
    const char type = h[156];
    if (type != '0' && type != '\0' && type != '5') return false;
    int64_t n = 0;
    if (!tar_octal(h.substr(124, 12), &n) || (type == '5' && n != 0)) return false;
    std::string name(c_string(h.substr(0, 100)));
    if (posix && h[345] != '\0') name = std::string(c_string(h.substr(345, 155))) + "/" + name;
    // The path tar writes: leading "/" and "./" dropped, empty steps too.
    // One with "." or ".." anywhere is not cut at all.
    std::string key;
    size_t p = 0;
    while (p < name.size()) {
      const size_t q = std::min(name.size(), name.find('/', p));
      const std::string_view step = std::string_view(name).substr(p, q - p);
      p = q + 1;
      if (step.empty() || (step == "." && key.empty())) continue;
      if (step == "." || step == "..") return false;
      if (!key.empty()) key += '/';
      for (char c : step) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool file = type != '5' && name.back() != '/';
    if (!file && n != 0) return false;
    if (key.empty()) {
      if (file) return false;
    } else {
      ms.push_back({key, file, {at + 512, at + 512 + n}});
    }
    for (int64_t m : {148, 152, 257, 261}) cut->marks.push_back(at + m);
    if (n > size - at - 512) return false;
    at += 512 + (n + 511) / 512 * 512;
  }
  // A file's bytes are left out only when no other member could have taken
  // its place: none of the same path (in any case) and none inside it.
  std::vector<std::string> taken;
  for (const Member& m : ms) {
    taken.push_back(m.key);
    for (size_t q = m.key.find('/'); q != std::string::npos; q = m.key.find('/', q + 1))
      taken.push_back(m.key.substr(0, q));
  }
  std::sort(taken.begin(), taken.end());
  std::vector<Span> out;
  for (const Member& m : ms) {
    const auto [lo, hi] = std::equal_range(taken.begin(), taken.end(), m.key);
    if (m.file && hi - lo == 1 && m.data.to > m.data.from) out.push_back(m.data);
  }
  int64_t from = 0;
  for (const Span& s : out) {
    if (s.from > from) cut->outside.push_back({from, s.from});
    from = s.to;
  }
  if (from < size) cut->outside.push_back({from, size});
  cut->seams = seams_around(out, size);
  return true;
}

namespace {

bool copy_span(int in, int out, int64_t from, int64_t to) {
  loff_t src = from;
  while (src < to) {
    ssize_t n = copy_file_range(in, &src, out, nullptr, static_cast<size_t>(to - src), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

// Short spans and the blanked marks gather in memory and go out in writes of
// this size; a stretch with no mark at least kDirect long the kernel copies.
constexpr size_t kChunk = size_t{1} << 20;
constexpr int64_t kDirect = int64_t{256} << 10;

// Writes the spans of `bytes` (the file open as `in`) one after another and
// blanks the marks that fall in them.
bool write_spans(int in, std::string_view bytes, const std::string& path,
                 const std::vector<Span>& spans, const std::vector<int64_t>& marks) {
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  std::string buf;
  buf.reserve(kChunk);
  bool ok = true;
  auto flush = [&] {
    ok = ok && write_all(out, buf.data(), buf.size());
    buf.clear();
  };
  for (const Span& s : spans) {
    auto m = std::lower_bound(marks.begin(), marks.end(), s.from - 3);
    for (int64_t at = s.from; ok && at < s.to;) {
      while (m != marks.end() && *m + 4 <= at) ++m;
      if (m != marks.end() && *m <= at) {
        // A mark cut by the span's edge is blanked as far as it reaches in.
        const int64_t z = std::min(*m + 4, s.to);
        buf.append(static_cast<size_t>(z - at), '\0');
        at = z;
        continue;
      }
      const int64_t next = m != marks.end() ? std::min(*m, s.to) : s.to;
      if (next - at >= kDirect) {
        flush();
        ok = ok && copy_span(in, out, at, next);
      } else {
        buf.append(bytes.substr(static_cast<size_t>(at), static_cast<size_t>(next - at)));
        if (buf.size() >= kChunk) flush();
      }
      at = next;
    }
  }
  flush();
  if (close(out) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

// Code before a ZIP that holds another archive the tester may have taken the
// upload for (an LHA, ARJ or RAR self-extractor, a 7z or CAB): the ZIP's
// entries may then be in no tree. Any mark will do: the cost of a wrong
// guess is only a whole scan.
bool other_archive_in(std::string_view stub) {
  if (stub.empty()) return false;
  for (std::string_view mark :
       {std::string_view("\x60\xea", 2), std::string_view("7z\xbc\xaf\x27\x1c"),
        std::string_view("MSCF\0\0\0\0", 8)}) {
    if (stub.find(mark) != std::string_view::npos) return true;
  }
  return !embedded_archives(stub).empty();
}

}  // namespace

bool write_outside_bytes(const std::string& upload, const std::string& outside,
                         const std::string& seams, bool* has_seams, std::string_view kind) {
  *has_seams = false;
  int in = open(upload.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    close(in);
    return false;
  }
  // Past the seams the left-out bytes are never read: their pages stay untouched.
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, in, 0);
  if (map == MAP_FAILED) {
    close(in);
    return false;
  }
  OutsideCut cut;
  const std::string_view bytes(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  // A ZIP behind another archive (a 7z, a RAR, a CAB ...) was not what the
  // tester extracted: its entries are in no tree, and only the whole upload
  // shows them to the scanner.
  // So was a ZIP behind a stub when the tester took the whole for another
  // kind (an ARJ by its last bytes, an LHA by the stub's mark).
  const StartKind starts = start_kind(bytes.substr(0, 512));
  bool ok = starts == StartKind::kTar
                ? kind == "tar" && cut_tar(bytes, &cut)
                : (starts == StartKind::kZip || starts == StartKind::kNone) && kind == "zip" &&
                      cut_zip(bytes, &cut) &&
                      !other_archive_in(bytes.substr(0, static_cast<size_t>(cut.zip_start)));
  // Small files' seams cover them whole: where the cut and its seams come to
  // the upload's size or more, the upload raw, its marks blanked, holds all
  // they hold in fewer bytes.
  int64_t kept = 0;
  for (const std::vector<Span>* v : {&cut.outside, &cut.seams})
    for (const Span& s : *v) kept += s.to - s.from;
  if (ok && kept >= st.st_size) {
    cut.outside = {{0, st.st_size}};
    cut.seams.clear();
  }
  if (ok) ok = write_spans(in, bytes, outside, cut.outside, cut.marks);
  if (ok && !cut.seams.empty()) {
    ok = write_spans(in, bytes, seams, cut.seams, cut.marks);
    if (!ok) unlink(outside.c_str());
    *has_seams = ok;
  }
  munmap(map, static_cast<size_t>(st.st_size));
  close(in);
  return ok;
}

std::vector<Span> opening_marks(std::string_view head, std::string_view kind) {
  // The tester's kind, and the first bytes that make it so. Not for a RAR,
  // whose comment may be packed, nor a packed tar, whose records, padding and
  // further members lie inside the packed stream: only an unpacker shows
  // those, and the tester's tool does not write them out.
  switch (start_kind(head)) {
    case StartKind::k7z:
      if (kind == "7z") return {{0, 6}};
      break;
    case StartKind::kCab:
      if (kind == "cab") return {{0, 8}};
      break;
    case StartKind::kArj:
      if (kind == "arj") return {{0, 2}};
      break;
    case StartKind::kTar:
      // The header's check sum too: without its magic a tar is still known
      // by a sound one.
      if (kind == "tar") return {{148, 156}, {257, 263}};
      break;
    default:
      break;
  }
  return {};
}

bool write_unopened_copy(const std::string& upload, std::string_view kind,
                         const std::string& outside) {
  int in = open(upload.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  char head[512];
  ssize_t got = -1;
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) got = pread(in, head, sizeof head, 0);
  const std::vector<Span> marks =
      got > 0 ? opening_marks({head, static_cast<size_t>(got)}, kind) : std::vector<Span>{};
  bool ok = !marks.empty();
  if (ok) {
    int out = open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = out >= 0 && copy_span(in, out, 0, st.st_size);
    for (const Span& m : marks) {
      static const char zeros[8] = {};
      const size_t n = static_cast<size_t>(std::min<int64_t>(m.to, st.st_size) - m.from);
      ok = ok && pwrite_all(out, zeros, n, m.from);
    }
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok && out >= 0) unlink(outside.c_str());
  }
  close(in);
  return ok;
}

}  // namespace kit
