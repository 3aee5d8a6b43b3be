// The scanner's pure parts: which kinds it knows by their first bytes, the
// LHA and RAR archives it finds inside other bytes, and how it reads what
// clamscan printed; and how often a look unpacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host_test_fixture.h"
#include "kit/peek.h"
#include "kit/scanner.h"
#include "own_run.h"

namespace {

void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8 & 0xff));
}

void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// One stored LHA member ("-lh0-") with a header of `level`, and the end mark.
std::string lha(int level, const std::string& name, const std::string& data) {
  std::string h;
  if (level == 0 || level == 1) {
    std::string body = "-lh0-";
    put32(&body, static_cast<uint32_t>(data.size()));
    put32(&body, static_cast<uint32_t>(data.size()));
    put32(&body, 0);  // time
    body.push_back(level == 1 ? ' ' : '\0');
    body.push_back(static_cast<char>(level));
    body.push_back(static_cast<char>(name.size()));
    body += name;
    put16(&body, 0);  // CRC
    if (level == 1) {
      body.push_back('U');  // OS
      put16(&body, 0);      // no extended header
    }
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    h.push_back(static_cast<char>(body.size()));
    h.push_back(static_cast<char>(sum & 0xff));
    h += body;
  } else {
    // Level 2: the name in an extended header of type 1.
    std::string ext;
    put16(&ext, static_cast<uint32_t>(3 + name.size()));
    std::string name_ext(1, '\x01');
    name_ext += name;
    std::string tail;
    put16(&tail, 0);
    std::string base;
    put16(&base, 0);  // total size, set below
    base += "-lh0-";
    put32(&base, static_cast<uint32_t>(data.size()));
    put32(&base, static_cast<uint32_t>(data.size()));
    put32(&base, 0);
    base.push_back(' ');
    base.push_back('\x02');
    put16(&base, 0);  // CRC
    base.push_back('U');
    h = base + ext + name_ext + tail;
    const uint32_t total = static_cast<uint32_t>(h.size());
    h[0] = static_cast<char>(total & 0xff);
    h[1] = static_cast<char>(total >> 8);
  }
  return h + data + std::string(1, '\0');
}

std::string rar4_start() {
  std::string main;
  main.push_back('\x73');
  put16(&main, 0);   // flags
  put16(&main, 13);  // size
  put16(&main, 0);
  put32(&main, 0);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(main.data()), static_cast<uInt>(main.size())));
  std::string out("Rar!\x1a\x07\x00", 7);
  put16(&out, crc & 0xffff);
  return out + main + std::string(16, '\0');
}

std::string rar5_start() {
  const std::string header("\x03\x01\x00\x00", 4);  // size 3: type 1, flags 0, archive flags 0
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size())));
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  put32(&out, crc);
  return out + header + std::string(16, '\0');
}

uint32_t crc_of(const std::string& b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// A RAR 4 block: CRC16, type, flags, size, then the rest of its header.
std::string rar4_block(int type, uint32_t flags, const std::string& rest) {
  std::string h(1, static_cast<char>(type));
  put16(&h, flags);
  put16(&h, static_cast<uint32_t>(7 + rest.size()));
  h += rest;
  std::string out;
  put16(&out, crc_of(h) & 0xffff);
  return out + h;
}

// A RAR 4 of stored files, its end block last unless `end` is false;
// `flags` go into each file header.
std::string rar4(const std::vector<std::pair<std::string, std::string>>& files, bool end = true,
                 uint32_t flags = 0) {
  std::string out = std::string("Rar!\x1a\x07\x00", 7) + rar4_block(0x73, 0, std::string(6, '\0'));
  for (const auto& [name, data] : files) {
    std::string rest;
    put32(&rest, static_cast<uint32_t>(data.size()));  // packed
    put32(&rest, static_cast<uint32_t>(data.size()));
    rest.push_back('\0');  // host
    put32(&rest, crc_of(data));
    put32(&rest, 0x52210000);  // a DOS date and time
    rest += "\x14\x30";        // version, stored
    put16(&rest, static_cast<uint32_t>(name.size()));
    put32(&rest, 0x20);
    if (flags & 0x100) rest += std::string(8, '\0');  // high halves of the sizes
    out += rar4_block(0x74, 0x8000 | flags, rest + name) + data;
  }
  return end ? out + rar4_block(0x7b, 0x4000, "") : out;
}

// An ARC entry of `method` whose packed bytes are `data` as they stand.
std::string arc_entry(int method, const std::string& name, const std::string& data) {
  std::string h("\x1a", 1);
  h.push_back(static_cast<char>(method));
  std::string field = name;
  field.resize(13, '\0');
  h += field;
  put32(&h, static_cast<uint32_t>(data.size()));
  put32(&h, 0x52210000);  // date and time
  put16(&h, 0);           // CRC
  if (method != 1) put32(&h, static_cast<uint32_t>(data.size()));
  return h + data;
}

const std::string kArcEnd("\x1a\0", 2);

TEST(KitScanParts, ArcAndPakInsideOtherBytes) {
  const std::string junk = "MSCF a cabinet's bytes \x1a\x02 and more\r\n";
  const std::string two = arc_entry(2, "A.TXT", "one\r\n") + arc_entry(8, "B.COM", "packed");
  std::string control = arc_entry(2, "A.TXT", "one");
  control[3] = '\t';
  std::string sizes = arc_entry(2, "A.TXT", "one");
  sizes[25] = 9;  // a stored entry whose sizes differ
  std::string many_1a(4096, '\x1a');
  for (size_t i = 1; i < many_1a.size(); i += 3) many_1a[i] = static_cast<char>(i % 12);
  struct Case {
    const char* what;
    std::string bytes;
    size_t found;   // where the one ARC starts; npos when none
    size_t closed;  // its length to its end mark, 0 when it runs to the end
  } cases[] = {
      {"two entries behind a cabinet", junk + two + kArcEnd + "tail", junk.size(), two.size() + 2},
      {"PAK's own method", junk + arc_entry(11, "C.DOC", "distilled") + kArcEnd, junk.size(),
       arc_entry(11, "C.DOC", "distilled").size() + 2},
      {"the old stored method", arc_entry(1, "OLD.TXT", "old") + kArcEnd, 0,
       arc_entry(1, "OLD.TXT", "old").size() + 2},
      {"up to the end, no end mark", junk + two, junk.size(), 0},
      {"a chain that breaks", junk + two + "junk" + kArcEnd, std::string::npos, 0},
      {"a control byte in a name", junk + control + kArcEnd, std::string::npos, 0},
      {"a name not ended in 13 bytes", junk + arc_entry(2, "LONGER.NAME.TX", "x") + kArcEnd,
       std::string::npos, 0},
      {"an unknown method", junk + arc_entry(12, "A.TXT", "x") + kArcEnd, std::string::npos, 0},
      {"stored sizes that differ", junk + sizes + kArcEnd, std::string::npos, 0},
      {"a packed size past the end", junk + two.substr(0, two.size() - 1), std::string::npos, 0},
      {"many 1A bytes", many_1a, std::string::npos, 0},
      {"a DOS text's end", "some text\r\n\x1a", std::string::npos, 0},
  };
  for (const Case& c : cases) {
    std::vector<kit::Embedded> got;
    for (const kit::Embedded& e : kit::embedded_archives(c.bytes)) {
      if (e.kind == kit::Embedded::kArc) got.push_back(e);
    }
    if (c.found == std::string::npos) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;  // its second header is no ARC of its own
    EXPECT_EQ(got[0].start, c.found) << c.what;
    EXPECT_EQ(got[0].closed, c.closed ? c.found + c.closed : 0) << c.what;
    EXPECT_EQ(got[0].end, c.closed ? c.found + c.closed : c.bytes.size()) << c.what;
  }
  // A RAR stored in an ARC's entry is found as well.
  const std::string rar = rar4({{"A.TXT", "one"}});
  const auto got = kit::embedded_archives(junk + arc_entry(2, "IN.RAR", rar) + kArcEnd);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, kit::Embedded::kRar);
}

TEST(KitScanParts, ArchivesInsideOtherBytes) {
  const std::string junk = "MZ not the start of anything -lh5- -lz- -pm2-\r\n";
  const std::string far(70 * 1024, 'x');
  std::string bad = lha(0, "A.COM", "data");
  bad[1] ^= 1;  // the header sum no longer holds
  std::string rar_bad = rar4_start();
  rar_bad[8] ^= 1;
  std::string two_members = lha(1, "A", "1");
  two_members.pop_back();  // its end mark
  two_members += lha(1, "B", "2");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<kit::Embedded::Kind> kinds;
  } cases[] = {
      {"level 0 at the start", lha(0, "A.COM", "data"), {kit::Embedded::kLha}},
      {"level 1 behind junk", junk + lha(1, "A.COM", "data"), {kit::Embedded::kLha}},
      {"level 2 70 KiB in", far + lha(2, "A.COM", "data"), {kit::Embedded::kLha}},
      {"two archives",
       junk + lha(0, "A", "1") + far + lha(1, "B", "2"),
       {kit::Embedded::kLha, kit::Embedded::kLha}},
      {"a broken header sum", junk + bad, {}},
      {"method names in text", junk + junk, {}},
      {"RAR 4 behind junk", junk + rar4_start(), {kit::Embedded::kRar}},
      {"a RAR in an LHA's bytes",
       lha(2, "IN.RAR", rar4_start()),
       {kit::Embedded::kLha, kit::Embedded::kRar}},
      {"an LHA of two members", two_members, {kit::Embedded::kLha}},
      {"RAR 5 70 KiB in", far + rar5_start(), {kit::Embedded::kRar}},
      {"a RAR whose header CRC fails", junk + rar_bad, {}},
      {"nothing", std::string(100, '\0'), {}},
  };
  for (const Case& c : cases) {
    std::vector<kit::Embedded> got = kit::embedded_archives(c.bytes);
    ASSERT_EQ(got.size(), c.kinds.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.kinds[i]) << c.what;
      EXPECT_LT(got[i].start, got[i].end) << c.what;
      EXPECT_LE(got[i].end, c.bytes.size()) << c.what;
    }
  }
  // The LHA runs from its first header to its end mark, nothing more.
  const std::string one = lha(1, "A.COM", "data");
  std::vector<kit::Embedded> got = kit::embedded_archives(junk + one + "trailing");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, junk.size());
  EXPECT_EQ(got[0].end, junk.size() + one.size());
}

TEST(KitScanParts, WhereAnArchiveInsideEnds) {
  // `closed`: past the end mark, when every header up to it checks out.
  const std::string junk = "MZ a stub of no kind\r\n";
  const std::string rar = rar4({{"A.TXT", "one"}, {"B.TXT", "two"}});
  std::string rar_bad = rar;
  rar_bad[rar_bad.find("B.TXT") - 2] ^= 1;  // the second file header's CRC fails
  const std::string rar5_end = [] {
    const std::string h("\x03\x05\x00\x00", 4);  // size 3: type 5, flags 0, end flags 0
    std::string out;
    put32(&out, crc_of(h));
    return out + h;
  }();
  const std::string lha_whole = lha(1, "A.COM", "data");
  struct Case {
    const char* what;
    std::string bytes;
    size_t closed;  // from the archive's start, 0 when open
  } cases[] = {
      {"LHA to its end mark", junk + lha_whole + "trailing", lha_whole.size()},
      {"LHA without one", junk + lha_whole.substr(0, lha_whole.size() - 1), 0},
      {"RAR 4 to its end block", junk + rar + "appended bytes", rar.size()},
      {"RAR 4 without one", junk + rar4({{"A.TXT", "one"}}, false) + std::string(40, '\0'), 0},
      {"RAR 4 with a header whose CRC fails", junk + rar_bad, 0},
      {"RAR 4 with 64-bit sizes", junk + rar4({{"A.TXT", "one"}}, true, 0x100), 0},
      {"RAR 5 to its end header", junk + rar5_start().substr(0, 16) + rar5_end + "x",
       16 + rar5_end.size()},
      {"RAR 5 without one", junk + rar5_start(), 0},
  };
  for (const Case& c : cases) {
    std::vector<kit::Embedded> got = kit::embedded_archives(c.bytes);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].start, junk.size()) << c.what;
    EXPECT_EQ(got[0].closed, c.closed ? junk.size() + c.closed : 0) << c.what;
  }
}

// A ZIP of stored files.
std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, dir;
  auto fields = [](std::string* s, const std::string& name, const std::string& data) {
    put16(s, 10);  // version
    put16(s, 0);   // flags
    put16(s, 0);   // stored
    put32(s, 0x52210000);
    put32(s, crc_of(data));
    put32(s, static_cast<uint32_t>(data.size()));
    put32(s, static_cast<uint32_t>(data.size()));
    put16(s, static_cast<uint32_t>(name.size()));
    put16(s, 0);  // extra
  };
  for (const auto& [name, data] : files) {
    const uint32_t at = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04";
    fields(&out, name, data);
    out += name + data;
    dir += "PK\x01\x02";
    put16(&dir, 10);
    fields(&dir, name, data);
    put16(&dir, 0);  // comment
    put16(&dir, 0);  // disk
    put16(&dir, 0);  // internal attributes
    put32(&dir, 0);  // external ones
    put32(&dir, at);
    dir += name;
  }
  const uint32_t dir_at = static_cast<uint32_t>(out.size());
  out += dir + "PK\x05\x06";
  put32(&out, 0);
  put16(&out, static_cast<uint32_t>(files.size()));
  put16(&out, static_cast<uint32_t>(files.size()));
  put32(&out, static_cast<uint32_t>(dir.size()));
  put32(&out, dir_at);
  put16(&out, 0);
  return out;
}

class KitLook : public host::testing::TempDrives {};

// Stored archives one inside the next: every outer one's bytes hold the
// inner ones, yet each is unpacked once, from the file its container wrote.
// What no written file holds (a RAR after the outermost one's end) is
// unpacked too.
TEST_F(KitLook, EachLevelOfStoredArchivesIsUnpackedOnce) {
  constexpr int kLevels = 16;
  std::string data = "the bottom\r\n", name = "BOTTOM.TXT";
  for (int i = kLevels; i-- > 0;) {
    data = rar4({{name, data}, {"NOTE" + std::to_string(i) + ".TXT", "a level\r\n"}});
    name = "IN" + std::to_string(i) + ".RAR";
  }
  make_dir("d/VOKTEMP.$$$/SCAN");
  make_file("d/VOKTEMP.$$$/X.RAR", data + rar4({{"TAIL.TXT", "after the end\r\n"}}));
  const std::string ws = at("d/VOKTEMP.$$$");
  EXPECT_EQ(host::testing::in_own_run([&](host::testing::Checks& check) {
              kit::Peek p;
              p.dir = ws + "/SCAN";
              kit::look_into(ws + "/X.RAR", true, &p);
              check(p.unpacks == kLevels + 1,
                    "one unpack a level and one after the end, not " + std::to_string(p.unpacks));
              check(p.sealed.empty(), "nothing sealed");
              for (const char* end : {"/BOTTOM.TXT", "/TAIL.TXT"}) {
                check(std::count_if(p.files.begin(), p.files.end(),
                                    [&](const std::string& f) {
                                      return f.size() > std::strlen(end) &&
                                             f.compare(f.size() - std::strlen(end),
                                                       std::string::npos, end) == 0;
                                    }) == 1,
                      std::string(end) + " came out once");
              }
            }),
            "");
}

// The same through a kind the search does not look for: a RAR in a stored
// ZIP in a RAR ..., each inner RAR found in the bytes of every level above.
TEST_F(KitLook, StoredRarsBetweenStoredZipsAreUnpackedOnce) {
  constexpr int kLevels = 12;
  std::string data = "the bottom\r\n", name = "BOTTOM.TXT";
  for (int i = kLevels; i-- > 0;) {
    const std::vector<std::pair<std::string, std::string>> files = {{name, data},
                                                                    {"NOTE.TXT", "a level\r\n"}};
    data = i % 2 ? zip_stored(files) : rar4(files);
    name = "IN" + std::to_string(i) + (i % 2 ? ".ZIP" : ".RAR");
  }
  make_dir("d/VOKTEMP.$$$/SCAN");
  make_file("d/VOKTEMP.$$$/X.RAR", data);
  const std::string ws = at("d/VOKTEMP.$$$");
  EXPECT_EQ(host::testing::in_own_run([&](host::testing::Checks& check) {
              kit::Peek p;
              p.dir = ws + "/SCAN";
              kit::look_into(ws + "/X.RAR", true, &p);
              check(p.unpacks == kLevels, "one unpack a level, not " + std::to_string(p.unpacks));
              check(p.sealed.empty(), "nothing sealed");
            }),
            "");
}

// A file is read whole up to 256 KiB and mapped past it; a name that is no
// longer a regular file is sealed, not waited on.
TEST_F(KitLook, SmallAndLargeFilesAlikeAndAFifoIsNotWaitedOn) {
  const std::string rar = rar4({{"FOUND.TXT", "inside\r\n"}});
  make_dir("d/VOKTEMP.$$$/SCAN");
  make_file("d/VOKTEMP.$$$/SMALL.DAT", std::string(1000, 'x') + rar);
  make_file("d/VOKTEMP.$$$/LARGE.DAT", std::string(300 << 10, 'x') + rar);
  const std::string ws = at("d/VOKTEMP.$$$");
  ASSERT_EQ(mkfifo((ws + "/FIFO.DAT").c_str(), 0600), 0);
  EXPECT_EQ(host::testing::in_own_run([&](host::testing::Checks& check) {
              alarm(60);  // a look that waits on the FIFO ends the child
              for (const char* name : {"/SMALL.DAT", "/LARGE.DAT"}) {
                kit::Peek p;
                p.dir = ws + "/SCAN";
                kit::look_into(ws + name, true, &p);
                check(p.unpacks == 1 && p.files.size() == 1 && p.sealed.empty(),
                      std::string(name) + ": its RAR unpacked");
              }
              kit::Peek p;
              p.dir = ws + "/SCAN";
              kit::look_into(ws + "/FIFO.DAT", true, &p);
              check(p.sealed.size() == 1 && p.files.empty(), "the FIFO is sealed");
            }),
            "");
}

TEST(KitScanParts, KindsByTheirFirstBytes) {
  std::string tar(512, '\0');
  tar.replace(257, 6, std::string("ustar\0", 6));
  std::string arc(
      "\x1a\x02"
      "A.COM",
      7);
  arc.resize(29, '\0');
  struct Case {
    std::string head;
    kit::StartKind kind;
  } cases[] = {
      {"PK\x03\x04rest", kit::StartKind::kZip},
      {"\x60\xea\x29\x00", kit::StartKind::kArj},
      {lha(0, "A", "x"), kit::StartKind::kLha},
      {rar4_start(), kit::StartKind::kRar},
      {"7z\xbc\xaf\x27\x1c\x00\x04", kit::StartKind::k7z},
      {std::string("\xfd"
                   "7zXZ\0\0",
                   7),
       kit::StartKind::kXz},
      {"\x1f\x8b\x08\x00", kit::StartKind::kGzip},
      {"BZh91AY&SY", kit::StartKind::kBzip2},
      {"BZh9 not bzip2", kit::StartKind::kNone},
      {std::string("MSCF\0\0\0\0", 8), kit::StartKind::kCab},
      {tar, kit::StartKind::kTar},
      {arc, kit::StartKind::kArc},
      {"\x1a\x45\xdf\xa3 a video, not ARC", kit::StartKind::kNone},
      {"plain text", kit::StartKind::kNone},
      {"", kit::StartKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::start_kind(c.head), c.kind) << c.head;
}

TEST(KitScanParts, ClamscanOutput) {
  struct Case {
    const char* what;
    const char* out;
    int code;
    bool answered;
    bool errors;
    size_t found;
  } cases[] = {
      {"clean", "", 0, true, false, 0},
      {"found", "/w/A.COM: Eicar FOUND\n/w/B: C.ZIP: Eicar FOUND\n", 1, true, false, 2},
      {"no temporary directory, yet 0",
       "LibClamAV Error: Can't create temporary directory for scan: /gone/x.\n", 0, true, true, 0},
      {"a file it could not open", "WARNING: /w/A.COM: Can't access file\n", 0, true, true, 0},
      {"its own error", "ERROR: Can't open file or directory\n", 2, false, true, 0},
      {"found beside an error", "/w/A.COM: Eicar FOUND\nLibClamAV Error: cli_gentempfd\n", 1, true,
       true, 1},
      {"a finding not named", "", 1, true, true, 0},
      {"an odd end", "", 40, false, false, 0},
  };
  for (const Case& c : cases) {
    kit::ScanReport r = kit::read_clamscan_output(c.out, c.code);
    EXPECT_EQ(r.answered, c.answered) << c.what;
    EXPECT_EQ(!r.errors.empty(), c.errors) << c.what;
    EXPECT_EQ(r.found.size(), c.found) << c.what;
    if (!c.answered) {
      EXPECT_FALSE(r.why.empty()) << c.what;
    }
  }
  kit::ScanReport r = kit::read_clamscan_output("/w/B: C.ZIP: Eicar FOUND\n", 1);
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].first, "/w/B: C.ZIP");
  EXPECT_EQ(r.found[0].second, "Eicar");
  EXPECT_TRUE(kit::encrypted_finding("Heuristics.Encrypted.Zip"));
  EXPECT_FALSE(kit::encrypted_finding("Eicar-Test-Signature"));
}

}  // namespace
