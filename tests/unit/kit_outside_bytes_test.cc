// The upload's bytes outside its entries: what the cut keeps, leaves out and
// blanks, and the containers it will not cut.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kit/outside_bytes.h"

namespace {

void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A ZIP written by hand, so each field can be what a hostile writer makes it.
struct Member {
  std::string name;
  std::string data;  // as stored in the archive
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t made_by = 0x0314;  // Unix
  uint32_t mode = 0100644;
  std::string extra;
  std::string comment;
  uint32_t size = 0;  // unpacked, when it is not data's
};

struct Built {
  std::string bytes;
  std::vector<int64_t> local, central;  // where each header begins
  std::vector<int64_t> data;            // where each member's data begins
  int64_t end = 0;                      // the end record
};

Built build_zip(const std::vector<Member>& ms, const std::string& before = "",
                const std::string& archive_comment = "", const std::string& after = "") {
  Built b;
  b.bytes = before;
  std::vector<uint32_t> offsets;
  for (const Member& m : ms) {
    offsets.push_back(static_cast<uint32_t>(b.bytes.size() - before.size()));
    b.local.push_back(static_cast<int64_t>(b.bytes.size()));
    b.bytes += "PK\x03\x04";
    put16(&b.bytes, 20);
    put16(&b.bytes, m.flags);
    put16(&b.bytes, m.method);
    put32(&b.bytes, 0);  // time, date
    put32(&b.bytes, 0);  // CRC: the cut does not check it, the tools do
    put32(&b.bytes, static_cast<uint32_t>(m.data.size()));
    put32(&b.bytes, m.size ? m.size : static_cast<uint32_t>(m.data.size()));
    put16(&b.bytes, static_cast<uint32_t>(m.name.size()));
    put16(&b.bytes, static_cast<uint32_t>(m.extra.size()));
    b.bytes += m.name + m.extra;
    b.data.push_back(static_cast<int64_t>(b.bytes.size()));
    b.bytes += m.data;
  }
  const int64_t dir = static_cast<int64_t>(b.bytes.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    const Member& m = ms[i];
    b.central.push_back(static_cast<int64_t>(b.bytes.size()));
    b.bytes += "PK\x01\x02";
    put16(&b.bytes, m.made_by);
    put16(&b.bytes, 20);
    put16(&b.bytes, m.flags);
    put16(&b.bytes, m.method);
    put32(&b.bytes, 0);
    put32(&b.bytes, 0);
    put32(&b.bytes, static_cast<uint32_t>(m.data.size()));
    put32(&b.bytes, m.size ? m.size : static_cast<uint32_t>(m.data.size()));
    put16(&b.bytes, static_cast<uint32_t>(m.name.size()));
    put16(&b.bytes, static_cast<uint32_t>(m.extra.size()));
    put16(&b.bytes, static_cast<uint32_t>(m.comment.size()));
    put16(&b.bytes, 0);
    put16(&b.bytes, 0);
    put32(&b.bytes, m.mode << 16);
    put32(&b.bytes, offsets[i]);
    b.bytes += m.name + m.extra + m.comment;
  }
  const int64_t dir_size = static_cast<int64_t>(b.bytes.size()) - dir;
  b.end = static_cast<int64_t>(b.bytes.size());
  b.bytes += "PK\x05\x06";
  put16(&b.bytes, 0);
  put16(&b.bytes, 0);
  put16(&b.bytes, static_cast<uint32_t>(ms.size()));
  put16(&b.bytes, static_cast<uint32_t>(ms.size()));
  put32(&b.bytes, static_cast<uint32_t>(dir_size));
  put32(&b.bytes, static_cast<uint32_t>(dir - static_cast<int64_t>(before.size())));
  put16(&b.bytes, static_cast<uint32_t>(archive_comment.size()));
  b.bytes += archive_comment + after;
  return b;
}

// The bytes the cut keeps, joined, with the marks blanked, as written out.
std::string joined(const std::string& file, const std::vector<kit::Span>& spans,
                   const std::vector<int64_t>& marks) {
  std::string blanked = file;
  for (int64_t m : marks) blanked.replace(static_cast<size_t>(m), 4, 4, '\0');
  std::string out;
  for (const kit::Span& s : spans) out += blanked.substr(s.from, s.to - s.from);
  return out;
}

const std::string kSecret = "SECRET-STRING-OUTSIDE";
const std::string kStored(10000, 'S');

TEST(OutsideBytes, StoredFilesLeftOutAndEverythingElseKept) {
  Member stored{"A.TXT", kStored};
  stored.extra = "\xfe\xca" + std::string("\x15\x00", 2) + kSecret;
  Member packed{"B.TXT", "PACKED-BYTES-KEPT"};
  packed.method = 8;
  packed.comment = kSecret + "-in-an-entry-comment";
  const std::string stub = "MZ" + std::string(300, '\x90') + kSecret + "-in-the-stub";
  const Built b = build_zip({stored, packed}, stub, kSecret + "-archive-comment", "trailing");
  kit::OutsideCut cut;
  ASSERT_TRUE(kit::cut_zip(b.bytes, &cut));
  const std::string out = joined(b.bytes, cut.outside, cut.marks);
  for (const char* piece : {"-in-the-stub", "PACKED-BYTES-KEPT", "-in-an-entry-comment",
                            "-archive-comment", "trailing", "A.TXT", "B.TXT"}) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(out.find(kSecret + "-in-the-stub"), std::string::npos);
  EXPECT_EQ(out.find(std::string(100, 'S')), std::string::npos) << "the stored file is left out";
  EXPECT_EQ(out.size(), b.bytes.size() - kStored.size());
  // No header mark is left for a reader to take the cut for an archive.
  for (const char* mark : {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06"}) {
    EXPECT_EQ(out.find(mark), std::string::npos);
  }
  EXPECT_EQ(cut.marks,
            (std::vector<int64_t>{b.local[0], b.local[1], b.central[0], b.central[1], b.end}));
  // The seams hold both edges of the stored file, the header's end with it.
  const std::string seams = joined(b.bytes, cut.seams, cut.marks);
  EXPECT_NE(seams.find(kSecret + std::string(kit::kSeamBytes - kSecret.size(), 'S')),
            std::string::npos);
  EXPECT_LE(seams.size(), static_cast<size_t>(4 * kit::kSeamBytes));
}

// Entries whose stored bytes do not come out as that file are kept whole.
TEST(OutsideBytes, EntriesThatComeOutOtherwiseAreKept) {
  struct Case {
    const char* what;
    Member m;
  } cases[] = {
      {"a directory with data", {"EVIL/", kStored}},
      {"a symbolic link", {"L", kStored, 0, 0, 0x0314, 0120777}},
      {"a device", {"D", kStored, 0, 0, 0x0314, 0020644}},
      {"encrypted", {"E.TXT", kStored, 0, 1}},
      {"packed", {"P.TXT", kStored, 8}},
  };
  for (const Case& c : cases) {
    const Built b = build_zip({c.m});
    kit::OutsideCut cut;
    ASSERT_TRUE(kit::cut_zip(b.bytes, &cut)) << c.what;
    EXPECT_EQ(cut.outside, (std::vector<kit::Span>{{0, static_cast<int64_t>(b.bytes.size())}}))
        << c.what;
    EXPECT_TRUE(cut.seams.empty()) << c.what;
  }
}

// Where another reader could place the entries elsewhere, nothing is cut.
TEST(OutsideBytes, DoubtfulDirectoriesAreNotCut) {
  const Built plain = build_zip({{"A.TXT", kStored}});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no end record", plain.bytes.substr(0, plain.end)},
      {"a second end record in the comment",
       build_zip({{"A.TXT", kStored}}, "", std::string("PK\x05\x06", 4) + std::string(18, '\0'))
           .bytes},
      {"a gap between directory and end record",
       plain.bytes.substr(0, plain.end) + "GAP" + plain.bytes.substr(plain.end)},
      {"a directory that names a header that is not there",
       plain.bytes.substr(0, plain.local[0]) + "XX" + plain.bytes.substr(plain.local[0] + 2)},
      {"truncated", plain.bytes.substr(0, 40)},
  };
  for (const Case& c : cases) {
    kit::OutsideCut cut;
    EXPECT_FALSE(kit::cut_zip(c.bytes, &cut)) << c.what;
  }
}

std::string deflated(const std::string& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string noise(size_t n) {
  std::mt19937 r(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// A deflate stream's stored blocks hold the file's bytes as they stand:
// those alone may be left out, and only of a stream that ends where the
// entry says.
TEST(OutsideBytes, StoredBlocksOfAWholeStream) {
  const std::string data = noise(200000);
  for (int level : {0, 6}) {
    const std::string packed = deflated(data, level);
    std::string joined;
    for (const kit::Span& s : kit::stored_blocks(packed, data.size()))
      joined += packed.substr(s.from, s.to - s.from);
    EXPECT_TRUE(joined == data) << "level " << level << ": " << joined.size() << " bytes";
  }
  const std::string text = deflated(std::string(200000, 'a'), 9);
  EXPECT_TRUE(kit::stored_blocks(text, 200000).empty()) << "no stored block";
  const std::string packed = deflated(data, 6);
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t size;
  } doubtful[] = {
      {"bytes after the stream's end", packed + kSecret, data.size()},
      {"cut short", packed.substr(0, packed.size() - 10), data.size()},
      {"another size", packed, data.size() - 1},
  };
  for (const Case& c : doubtful) EXPECT_TRUE(kit::stored_blocks(c.bytes, c.size).empty()) << c.what;
}

TEST(OutsideBytes, DeflatedNoiseIsLeftOutAndItsSlackKept) {
  const std::string data = noise(100000);
  Member whole{"N.DAT", deflated(data, 6), 8};
  whole.size = static_cast<uint32_t>(data.size());
  Member slack{"S.DAT", deflated(data, 6) + kSecret, 8};
  slack.size = static_cast<uint32_t>(data.size());
  const Built b = build_zip({whole, slack});
  kit::OutsideCut cut;
  ASSERT_TRUE(kit::cut_zip(b.bytes, &cut));
  const std::string out = joined(b.bytes, cut.outside, cut.marks);
  EXPECT_NE(out.find(kSecret), std::string::npos) << "what follows a stream is kept";
  EXPECT_TRUE(out.find(data.substr(50000, 100)) == out.rfind(data.substr(50000, 100)))
      << "one copy of the noise only: the whole stream's is left out";
  EXPECT_LT(out.size(), b.bytes.size() - data.size() + 1000);
}

// A tar member with a ustar header as GNU tar writes it; `sum` spoils the
// check sum when false.
struct TarMember {
  std::string name;
  char type = '0';
  std::string data;
  bool sum = true;
};

std::string tar_of(const std::vector<TarMember>& ms, const std::string& after = "") {
  std::string out;
  for (const TarMember& m : ms) {
    std::string h(512, '\0');
    auto put = [&h](size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    put(0, m.name.substr(0, 100));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    char num[16];
    std::snprintf(num, sizeof num, "%011o", static_cast<unsigned>(m.data.size()));
    put(124, num);
    put(136, "15000000000");
    h[156] = m.type;
    put(257, std::string("ustar  \0", 8));
    put(148, "        ");
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(num, sizeof num, "%06o", m.sum ? sum : sum + 1);
    put(148, std::string(num) + '\0');
    out += h + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0') + after;
}

// A plain tar: the files' data is left out, unless another member could have
// taken a file's place; headers, padding and what follows the end are kept.
TEST(OutsideBytes, PlainTarFilesLeftOut) {
  const std::string a(50000, 'a'), b(7000, 'b'), c(3000, 'c');
  const std::string tar =
      tar_of({{"DIR/", '5'}, {"DIR/A.TXT", '0', a}, {"./B.TXT", '0', b}, {"C.TXT", '\0', c}},
             kSecret + "-after-the-end");
  kit::OutsideCut cut;
  ASSERT_TRUE(kit::cut_tar(tar, &cut));
  const std::string out = joined(tar, cut.outside, cut.marks);
  EXPECT_EQ(out.size(), tar.size() - a.size() - b.size() - c.size());
  EXPECT_NE(out.find(kSecret + "-after-the-end"), std::string::npos);
  EXPECT_NE(out.find("DIR/A.TXT"), std::string::npos);
  EXPECT_EQ(out.find("ustar"), std::string::npos) << "no header shows its magic";
  EXPECT_EQ(cut.marks.size(), 16u);
  const std::string seams = joined(tar, cut.seams, cut.marks);
  EXPECT_NE(seams.find(std::string(kit::kSeamBytes, 'a')), std::string::npos);
  EXPECT_NE(seams.find(std::string(kit::kSeamBytes, 'b')), std::string::npos);
  // The string in a file's last block, past its data, is in the cut.
  std::string padded = tar_of({{"A.TXT", '0', a}});
  padded.replace(512 + a.size(), kSecret.size(), kSecret);
  ASSERT_TRUE(kit::cut_tar(padded, &cut));
  EXPECT_NE(joined(padded, cut.outside, cut.marks).find(kSecret), std::string::npos);
}

TEST(OutsideBytes, TarMembersThatMayBeOverwrittenAreKept) {
  const std::string evil(3000, 'E'), fine(2000, 'f');
  struct Case {
    const char* what;
    std::vector<TarMember> ms;
  } cases[] = {
      {"the same name twice", {{"A.TXT", '0', evil}, {"A.TXT", '0', fine}}},
      {"the same name in another case", {{"a.txt", '0', evil}, {"A.TXT", '0', fine}}},
      {"the same path written otherwise", {{"A.TXT", '0', evil}, {".//A.TXT", '0', fine}}},
      {"a file where a later member makes a directory", {{"A", '0', evil}, {"A/B", '0', fine}}},
  };
  for (Case& c : cases) {
    c.ms.push_back({"BIG.DAT", '0', std::string(50000, 'B')});  // something to leave out
    const std::string tar = tar_of(c.ms);
    kit::OutsideCut cut;
    ASSERT_TRUE(kit::cut_tar(tar, &cut)) << c.what;
    EXPECT_NE(joined(tar, cut.outside, cut.marks).find(evil), std::string::npos) << c.what;
  }
}

// Records tar reads without writing them to a file, or that change how it
// reads on: such a tar is not cut.
TEST(OutsideBytes, TarsThatAreNotCut) {
  const std::string d(20000, 'd');
  kit::OutsideCut plain;
  ASSERT_TRUE(kit::cut_tar(tar_of({{"A", '0', d}}), &plain)) << "each case alone spoils it";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a pax header", tar_of({{"PaxHeader", 'x', "30 comment=" + kSecret + "\n"}, {"A", '0', d}})},
      {"a global pax header", tar_of({{"G", 'g', "30 comment=" + kSecret + "\n"}, {"A", '0', d}})},
      {"a long name", tar_of({{"././@LongLink", 'L', "LONG.TXT"}, {"A", '0', d}})},
      {"a symbolic link", tar_of({{"L", '2'}, {"A", '0', d}})},
      {"a hard link", tar_of({{"H", '1'}, {"A", '0', d}})},
      {"a volume label", tar_of({{"LABEL", 'V', d}, {"A", '0', d}})},
      {"a device", tar_of({{"DEV", '3', d}, {"A", '0', d}})},
      {"a bad check sum", tar_of({{"A", '0', d, false}})},
      {"a path with ..", tar_of({{"X/../A", '0', d}})},
      {"a directory with data", tar_of({{"D/", '5', d}})},
      {"no end", tar_of({{"A", '0', d}}).substr(0, 1024)},

  };
  for (const Case& c : cases) {
    kit::OutsideCut cut;
    EXPECT_FALSE(kit::cut_tar(c.bytes, &cut)) << c.what;
  }
}

// The seams of a layout, from a table: pieces that overlap or touch are one.
TEST(OutsideBytes, SeamPiecesThatMeetAreOneSpan) {
  constexpr int64_t K = kit::kSeamBytes;
  struct Case {
    const char* what;
    int64_t size;
    std::vector<kit::Span> left_out, seams;
  } cases[] = {
      {"a long file: one piece at each edge",
       100 * K,
       {{10 * K, 20 * K}},
       {{9 * K, 11 * K}, {19 * K, 21 * K}}},
      {"a short file: its two pieces are one", 100 * K, {{10 * K, 11 * K}}, {{9 * K, 12 * K}}},
      {"a file of exactly twice the width: its pieces touch",
       100 * K,
       {{10 * K, 12 * K}},
       {{9 * K, 13 * K}}},
      {"two files a header apart",
       100 * K,
       {{10 * K, 20 * K}, {20 * K + 40, 30 * K}},
       {{9 * K, 11 * K}, {19 * K, 21 * K + 40}, {29 * K, 31 * K}}},
      {"kept bytes of exactly twice the width between: the pieces touch",
       100 * K,
       {{10 * K, 20 * K}, {22 * K, 30 * K}},
       {{9 * K, 11 * K}, {19 * K, 23 * K}, {29 * K, 31 * K}}},
      {"one byte more between: apart",
       100 * K,
       {{10 * K, 20 * K}, {22 * K + 1, 30 * K}},
       {{9 * K, 11 * K}, {19 * K, 21 * K}, {21 * K + 1, 23 * K + 1}, {29 * K, 31 * K}}},
      {"stored blocks five bytes apart",
       100 * K,
       {{10 * K, 10 * K + 500}, {10 * K + 505, 10 * K + 1000}, {10 * K + 1005, 20 * K}},
       {{9 * K, 11 * K + 1005}, {19 * K, 21 * K}}},
      {"at the file's start and end: no edge there",
       10 * K,
       {{0, 2 * K}, {8 * K, 10 * K}},
       {{K, 3 * K}, {7 * K, 9 * K}}},
      {"nothing left out", 10 * K, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::seams_around(c.left_out, c.size), c.seams) << c.what;
}

// Random layouts against a brute force: every string of up to the width that
// crosses an edge of a left-out span is whole in one seam span, and the seams
// hold nothing that is not near an edge.
TEST(OutsideBytes, SeamsHoldEveryStringAcrossAnEdge) {
  std::mt19937 r(11);
  auto below = [&r](int64_t n) { return static_cast<int64_t>(r() % static_cast<uint32_t>(n)); };
  for (int round = 0; round < 3000; ++round) {
    const int64_t width = round < 2900 ? 1 + below(8) : kit::kSeamBytes;
    const int64_t scale = width * (1 + below(4));
    std::vector<kit::Span> left_out;
    int64_t at = below(3 * scale);
    for (int n = below(8); n > 0; --n) {
      const int64_t from = at, to = from + 1 + below(3 * scale);
      left_out.push_back({from, to});
      at = to + 1 + below(3 * scale);  // apart: the cut joins those that touch
    }
    // Now and then the last one runs to the file's end.
    const int64_t size =
        !left_out.empty() && below(4) == 0 ? left_out.back().to : at + below(2 * scale);
    const std::vector<kit::Span> seams = kit::seams_around(left_out, size, width);
    // Which seam span holds each byte, -1 for none.
    std::vector<int> in(static_cast<size_t>(size), -1);
    for (size_t i = 0; i < seams.size(); ++i) {
      ASSERT_LT(seams[i].from, seams[i].to);
      ASSERT_TRUE(seams[i].from >= 0 && seams[i].to <= size);
      if (i > 0) {
        ASSERT_LT(seams[i - 1].to, seams[i].from) << "pieces that meet are one";
      }
      for (int64_t p = seams[i].from; p < seams[i].to; ++p) in[p] = static_cast<int>(i);
    }
    std::vector<int64_t> edges;
    for (const kit::Span& s : left_out) {
      if (s.from > 0) edges.push_back(s.from);
      if (s.to < size) edges.push_back(s.to);
    }
    for (int64_t e : edges) {
      const int64_t first = std::max<int64_t>(0, e - width + 1);
      for (int64_t p = first; p < e; ++p) {
        const int64_t last = std::min(size, p + width) - 1;  // the longest from p
        if (width <= 8) {
          for (int64_t q = e; q <= last; ++q)
            for (int64_t x = p; x <= q; ++x)
              ASSERT_TRUE(in[x] >= 0 && in[x] == in[p])
                  << "string [" << p << ", " << q + 1 << "] across " << e << ", width " << width;
        } else {
          // Spans are contiguous: the same one at both ends holds it all.
          ASSERT_TRUE(in[p] >= 0 && in[p] == in[last]) << p << " across " << e;
        }
      }
    }
    for (int64_t p = 0; p < size; ++p) {
      if (in[p] < 0) continue;
      bool near = false;
      for (int64_t e : edges) near |= p >= e - width && p < e + width;
      ASSERT_TRUE(near) << "byte " << p << " is in the seams but near no edge";
    }
  }
}

TEST(OutsideBytes, WrittenOutBesideTheWorkspace) {
  const std::string dir = ::testing::TempDir() + "/vokcut-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  Member m{"A.TXT", kStored};
  m.comment = kSecret;
  const Built b = build_zip({m});
  const std::string up = dir + "/UP.ZIP";
  std::ofstream(up, std::ios::binary) << b.bytes;
  bool seams = false;
  ASSERT_TRUE(kit::write_outside_bytes(up, dir + "/CUT", dir + "/SEAMS", &seams, "zip"));
  EXPECT_TRUE(seams);
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string cut = read(dir + "/CUT");
  EXPECT_NE(cut.find(kSecret), std::string::npos);
  EXPECT_EQ(cut.size(), b.bytes.size() - kStored.size());
  EXPECT_EQ(cut.substr(0, 4), std::string(4, '\0'));
  // Both files hold the cut's spans as they stand, marks blanked: many short
  // ones, one long enough for the kernel to copy, and a seam whose edge cuts
  // a mark.
  std::vector<Member> ms;
  Member edge{"A.TXT", kStored};
  // B's header and data end 2 bytes short of A's seam: C's mark is cut.
  Member near{"B.DAT", noise(kit::kSeamBytes - 30 - 5 - 2), 8};
  Member large{"C.DAT", noise(300000), 8};
  ms = {edge, near, large};
  for (int i = 0; i < 50; ++i) ms.push_back({"F" + std::to_string(i), std::string(3000, 'f')});
  const Built many = build_zip(ms, "MZ" + kSecret);
  kit::OutsideCut want;
  ASSERT_TRUE(kit::cut_zip(many.bytes, &want));
  bool cuts_a_mark = false;
  for (const kit::Span& sp : want.seams)
    for (int64_t mk : want.marks) cuts_a_mark |= mk < sp.to && sp.to < mk + 4;
  EXPECT_TRUE(cuts_a_mark);
  std::ofstream(up, std::ios::binary | std::ios::trunc) << many.bytes;
  std::filesystem::remove(dir + "/CUT");
  std::filesystem::remove(dir + "/SEAMS");
  ASSERT_TRUE(kit::write_outside_bytes(up, dir + "/CUT", dir + "/SEAMS", &seams, "zip"));
  EXPECT_TRUE(read(dir + "/CUT") == joined(many.bytes, want.outside, want.marks));
  EXPECT_TRUE(read(dir + "/SEAMS") == joined(many.bytes, want.seams, want.marks));
  // Small files, whose seams would hold them whole: the upload raw instead,
  // every mark blanked, and no seams.
  std::vector<TarMember> smalls;
  for (const char* n : {"A", "B", "C", "D", "E"}) smalls.push_back({n, '0', std::string(600, *n)});
  const std::string small = tar_of(smalls);
  std::ofstream(up, std::ios::binary | std::ios::trunc) << small;
  std::filesystem::remove(dir + "/CUT");
  std::filesystem::remove(dir + "/SEAMS");
  ASSERT_TRUE(kit::write_outside_bytes(up, dir + "/CUT", dir + "/SEAMS", &seams, "tar"));
  EXPECT_FALSE(seams);
  EXPECT_FALSE(std::filesystem::exists(dir + "/SEAMS"));
  kit::OutsideCut tar_cut;
  ASSERT_TRUE(kit::cut_tar(small, &tar_cut));
  EXPECT_TRUE(read(dir + "/CUT") ==
              joined(small, {{0, static_cast<int64_t>(small.size())}}, tar_cut.marks));
  // Not a ZIP: nothing is written, and the caller scans the upload whole.
  std::ofstream(dir + "/TEXT", std::ios::binary) << "just text";
  EXPECT_FALSE(kit::write_outside_bytes(dir + "/TEXT", dir + "/CUT2", dir + "/SEAMS2", &seams, "zip"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/CUT2"));
  // A ZIP the tester took for another kind (an ARJ by its last bytes): its
  // entries are in no tree, so nothing of it may be left out.
  std::ofstream(dir + "/SFX", std::ios::binary) << many.bytes;
  for (const char* other : {"arj", "lha", "pak", ""})
    EXPECT_FALSE(kit::write_outside_bytes(dir + "/SFX", dir + "/CUT3", dir + "/SEAMS3", &seams, other))
        << other;
  std::filesystem::remove_all(dir);
}

}  // namespace

// A kind the kit does not cut is copied whole, unopenable as that kind; only
// when the bytes open as the kind the tester extracted.
TEST(OutsideBytes, OpeningMarksOfTheTestersKindOnly) {
  auto tar = [] {
    std::string h(512, '\0');
    h.replace(0, 8, "README.T");
    h.replace(257, 5, "ustar");
    return h;
  };
  using kit::Span;
  const struct {
    std::string head;
    const char* kind;
    std::vector<Span> marks;
  } cases[] = {
      {std::string("7z\xbc\xaf\x27\x1c\0\4", 8) + std::string(24, 'x'), "7z", {{0, 6}}},
      {std::string("MSCF\0\0\0\0", 8) + std::string(24, 'x'), "cab", {{0, 8}}},
      {std::string("\x60\xea\x29\0", 4) + std::string(24, 'x'), "arj", {{0, 2}}},
      {tar(), "tar", {{148, 156}, {257, 263}}},
      // What only unpacking shows (a RAR's packed comment; a packed tar's
      // records, padding, further members): scanned as the kind, whole.
      {std::string("Rar!\x1a\x07\0", 7) + std::string(24, 'x'), "rar", {}},
      {std::string("Rar!\x1a\x07\1\0", 8) + std::string(24, 'x'), "rar", {}},
      {std::string("\x1f\x8b\x08\0", 4) + std::string(24, 'x'), "tar", {}},
      {std::string("BZh91AY&SY") + std::string(24, 'x'), "tar", {}},
      {std::string("\xfd"
                   "7zXZ\0",
                   6) +
           std::string(24, 'x'),
       "tar",
       {}},
      // What the tester extracted is another kind: the upload is scanned whole.
      {std::string("7z\xbc\xaf\x27\x1c\0\4", 8) + std::string(24, 'x'), "zip", {}},
      {std::string("Rar!\x1a\x07\0", 7) + std::string(24, 'x'), "non", {}},
      {tar(), "7z", {}},
      {std::string("MZ") + std::string(60, 'x'), "arj", {}},
      // No scanner unpacks these: read raw already.
      {std::string("\x1a\x08NAME.TXT\0\0\0\0\0", 15) + std::string(24, 'x'), "arc", {}},
      {std::string("\x20\x00-lh5-", 7) + std::string(24, 'x'), "lha", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::opening_marks(c.head, c.kind), c.marks) << c.kind << " " << c.head.substr(0, 8);
  }
}
