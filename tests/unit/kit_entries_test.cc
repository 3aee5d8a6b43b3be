// The kit's checks on archive listings: entry names, 7z and lsar output, DOS
// wildcard selection.
#include <gtest/gtest.h>

#include "kit/kit.h"

namespace {

TEST(KitEntryName, SafeAndUnsafeNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"README.TXT", true}, {"SUB/DEEP/X.ZIP", true},
      {"SUB\\X.ZIP", true}, {"./A.TXT", true},
      {"A..B.TXT", true},   {"...", true},
      {"", false},          {"/etc/passwd", false},
      {"\\TEMP\\X", false}, {"C:\\X.TXT", false},
      {"c:X.TXT", false},   {"../X", false},
      {"..\\X", false},     {"A/../../../E.T", false},
      {"A\\..\\B", false},  {"SUB/..", false},
      {"..", false},        {".", false},
      {"./", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::entry_name_safe(c.name), c.safe) << c.name;
  }
}

TEST(KitListing, SevenZipBlocks) {
  const char* out =
      "7-Zip [64] 26.02\n\nListing archive: x.arj\n\n--\nPath = x.arj\nType = Arj\n"
      "Physical Size = 102\n\n----------\nPath = ok.txt\nFolder = -\nSize = 5\nComment =\n\n"
      "Path = SUB\nFolder = +\n\nPath = l\nAttributes = A lrwxrwxrwx\n\nWarnings: 1\n";
  std::vector<kit::Entry> e;
  std::string type;
  ASSERT_TRUE(kit::parse_7z_listing(out, &e, &type));
  EXPECT_EQ(type, "Arj");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "ok.txt");
  EXPECT_FALSE(e[0].is_dir);
  EXPECT_TRUE(e[1].is_dir);
  EXPECT_TRUE(e[2].is_link);
}

TEST(KitListing, SevenZipFailsClosed) {
  std::vector<kit::Entry> e;
  // A line that is not "Key = Value" (a name broken by a line end).
  EXPECT_FALSE(kit::parse_7z_listing("--\n----------\nPath = a\n../../x\n", &e, nullptr));
  // Two names in one block.
  EXPECT_FALSE(kit::parse_7z_listing("----------\nPath = a\nPath = b\n", &e, nullptr));
  // No entry section at all.
  EXPECT_FALSE(kit::parse_7z_listing("ERROR: cannot open\n", &e, nullptr));
}

TEST(KitListing, LsarJson) {
  const char* out = R"({"lsarFormatVersion": 2, "lsarContents": [
    {"ARCMethod": 2, "XADFileName": "OK.TXT", "XADFileSize": 6},
    {"ARCMethod": 10, "XADFileName": "..\\..\\E.T"},
    {"XADFileName": "a\u002f..\u002fb", "XADIsLink": true}
  ], "lsarFormatName": "ARC", "lsarProperties": {"XADVolumes": ["x.pak"]}})";
  std::vector<kit::Entry> e;
  std::vector<int> methods;
  ASSERT_TRUE(kit::parse_lsar_json(out, &e, &methods));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].name, "..\\..\\E.T");
  EXPECT_EQ(e[2].name, "a/../b");
  EXPECT_TRUE(e[2].is_link);
  EXPECT_EQ(methods, (std::vector<int>{2, 10}));
  EXPECT_FALSE(kit::parse_lsar_json(R"({"lsarContents": [{"XADFileName": "x")", &e, nullptr));
  EXPECT_FALSE(kit::parse_lsar_json("not json", &e, nullptr));
  // A name that is no string would be an entry no check sees: refused.
  EXPECT_FALSE(kit::parse_lsar_json(R"({"lsarContents": [{"XADFileName": 7}]})", &e, nullptr));
  // Bytes that are no UTF-8 are still a name; nesting past the bound is refused.
  ASSERT_TRUE(
      kit::parse_lsar_json("{\"lsarContents\": [{\"XADFileName\": \"a\x82/b\"}]}", &e, nullptr));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "a?/b");
  EXPECT_FALSE(kit::parse_lsar_json(std::string(100, '[') + std::string(100, ']'), &e, nullptr));
  EXPECT_TRUE(kit::parse_lsar_json(std::string(20, '[') + std::string(20, ']'), &e, nullptr));
  // Directories and links as lsar marks them; nested objects are entries too.
  ASSERT_TRUE(kit::parse_lsar_json(
      R"({"lsarContents": [{"XADFileName": "D", "XADIsDirectory": true, "XADIsLink": false},
                           {"XADFileName": "H", "XADIsHardLink": 1, "X": {"XADFileName": "I"}}]})",
      &e, nullptr));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].is_dir);
  EXPECT_FALSE(e[0].is_link);
  EXPECT_EQ(e[1].name, "I");  // the inner object ends first
  EXPECT_TRUE(e[2].is_link);
  EXPECT_FALSE(e[2].is_dir);
}

TEST(KitListing, FlagsAsToolsWriteThem) {
  // 7z's own archives carry no "Folder" line: the DOS letters say "D".
  std::vector<kit::Entry> e;
  ASSERT_TRUE(kit::parse_7z_listing(
      "----------\nPath = sub\nAttributes = D drwxr-xr-x\n\nPath = sub/a\nAttributes = A "
      "-rw-r--r--\n",
      &e, nullptr));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].is_dir);
  EXPECT_FALSE(e[1].is_dir);
  // lsar writes RAR's flags as numbers.
  ASSERT_TRUE(kit::parse_lsar_json(
      R"({"lsarContents": [{"XADFileName": "SUB", "XADIsDirectory": 1},
        {"XADFileName": "L", "XADIsLink": 1}, {"XADFileName": "F", "XADIsLink": 0}]})",
      &e, nullptr));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].is_dir);
  EXPECT_TRUE(e[1].is_link);
  EXPECT_FALSE(e[2].is_link || e[2].is_dir);
}

TEST(KitListing, TarVerbose) {
  const char* out =
      "drwxr-xr-x 0/0               0 2026-12-30 01:16 ./\n"
      "lrwxrwxrwx 0/0               0 2026-12-30 01:16 ./lnk -> a.txt\n"
      "drwxr-xr-x 1000/1000         0 2026-12-30 01:16 ./sub/\n"
      "-rw-r--r-- 0/0               4 1985-01-01 00:00 /abs\\040name\\nx\n"
      "hrw-r--r-- 0/0               0 1985-01-01 00:00 ./h link to ./sub/b\n";
  std::vector<kit::Entry> e;
  std::string refusal;
  ASSERT_TRUE(kit::parse_tar_listing(out, &e, &refusal));
  EXPECT_EQ(refusal, "");
  ASSERT_EQ(e.size(), 4u);  // "./" is the directory itself
  EXPECT_EQ(e[0].name, "lnk");
  EXPECT_TRUE(e[0].is_link);
  EXPECT_EQ(e[1].name, "sub/");
  EXPECT_TRUE(e[1].is_dir);
  EXPECT_EQ(e[2].name, "abs name\nx");  // unescaped, written below as tar writes it
  EXPECT_EQ(e[3].name, "h");
  struct Case {
    const char* line;
    const char* refusal;
  } refused[] = {
      {"crw-r--r-- 0/0             1,3 2026-12-30 01:16 null\n", "an entry is a device or a pipe"},
      {"prw-r--r-- 0/0               0 2026-12-30 01:16 fifo\n", "an entry is a device or a pipe"},
      {"brw-r--r-- 0/0             8,0 2026-12-30 01:16 sda\n", "an entry is a device or a pipe"},
      {"hrw-r--r-- 0/0               0 2026-12-30 01:16 h link to a/../../x\n",
       "a hard link names a file outside the current directory"},
      {"V--------- 0/0               0 2026-12-30 01:16 label--Volume Header--\n",
       "an entry is neither a file, a directory nor a link"},
  };
  for (const Case& c : refused) {
    ASSERT_TRUE(kit::parse_tar_listing(c.line, &e, &refusal)) << c.line;
    EXPECT_EQ(refusal, c.refusal) << c.line;
  }
  // Fails closed: a line of another form (a date tar could not write as one).
  EXPECT_FALSE(kit::parse_tar_listing("-rw-r--r-- 0/0 4 99999999999 x\n", &e, &refusal));
  EXPECT_FALSE(kit::parse_tar_listing("tar: something\n", &e, &refusal));
}

TEST(KitListing, Cabextract) {
  const char* out =
      "Viewing cabinet: a.cab\n File size | Date       Time     | Name\n"
      "-----------+---------------------+-------------\n"
      "         6 | 01.01.1985 00:00:00 | a.txt\n"
      "         4 | 30.12.2026 01:16:00 | sub/b | c.txt\n\nAll done, no errors.\n";
  std::vector<kit::Entry> e;
  ASSERT_TRUE(kit::parse_cab_listing(out, &e));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "a.txt");
  EXPECT_EQ(e[1].name, "sub/b | c.txt");
  EXPECT_FALSE(kit::parse_cab_listing(
      "-----------+---------------------+-------------\n  6 | yesterday | a.txt\n", &e));
  EXPECT_FALSE(kit::parse_cab_listing("no valid cabinets found\n", &e));
}

TEST(KitSelect, DosWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},        {"*.*", "A.TXT", true},
      {"*.BAK", "old.bak", true},     {"*.BAK", "SUB/OLD.BAK", true},
      {"AD.TXT", "ad.txt", true},     {"AD.TXT", "BAD.TXT", false},
      {"A?.TXT", "AB.TXT", true},     {"A?.TXT", "ABC.TXT", false},
      {"README.*", "README", true},   {"SUB\\X.TXT", "SUB/X.TXT", true},
      {"SUB\\X.TXT", "X.TXT", false}, {"*.TXT", "A.TXT.ZIP", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::dos_name_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
  std::vector<kit::Entry> entries = {{"AD.TXT", false, false},
                                     {"SUB/", true, false},
                                     {"-rf", false, false},
                                     {"KEEP.DOC", false, false},
                                     {"X*.TXT", false, false}};
  EXPECT_EQ(kit::select_entries(entries, {"*.TXT", "*.*"}),
            (std::vector<std::string>{"AD.TXT", "KEEP.DOC"}));
}

}  // namespace

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace {

// The extractor's writes are confined to its private directory where the
// kernel offers Landlock; the name checks and the clean-up hold without it.
TEST(KitConfine, ToolWritesStayBelowTheDirectory) {
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1) {
    GTEST_SKIP() << "no Landlock on this kernel";
  }
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("kit_confine_" + std::to_string(getpid()));
  fs::create_directories(root / "inside");
  kit::ToolRun run;
  run.confine_to = (root / "inside").string();
  run.argv = {"touch", (root / "outside.txt").string()};
  run.stderr_null = true;
  EXPECT_FALSE(kit::run_tool(run).ok());
  run.argv = {"touch", (root / "inside" / "ok.txt").string()};
  EXPECT_TRUE(kit::run_tool(run).ok());
  EXPECT_FALSE(fs::exists(root / "outside.txt"));
  EXPECT_TRUE(fs::exists(root / "inside" / "ok.txt"));
  fs::remove_all(root);
}

}  // namespace

TEST(KitEntries, RefusedWhenTwoWouldLandOnOneFileOrANameIsOnlyDots) {
  struct Case {
    std::vector<kit::Entry> entries;
    const char* refusal;  // "" when the archive may be extracted
  };
  const char* dup = "two entries would land on one file";
  const char* dots = "an entry name is made only of dots and blanks";
  auto f = [](const char* n) { return kit::Entry{n, false, false}; };
  auto d = [](const char* n) { return kit::Entry{n, true, false}; };
  const Case cases[] = {
      {{f("A.TXT"), f("B.TXT"), d("SUB/"), f("SUB/A.TXT")}, ""},
      {{d("SUB/"), f("SUB/X"), f("SUB\\Y"), d("SUB")}, ""},  // a directory twice is one
      {{f("./A.TXT"), f("B/./C")}, ""},
      {{f("A.TXT"), f("A.TXT")}, dup},
      {{f("A.TXT"), f("a.txt")}, dup},
      {{f("A?B"), f("A_B")}, dup},  // "?" is shown as "_"
      {{f("A\x01"), f("A_")}, dup},
      {{f("SUB/A"), f("SUB\\A")}, dup},
      {{f("SUB//A"), f("SUB/A")}, dup},
      {{f("X"), f("x/Y")}, dup},  // a file where a directory must be
      {{f("X"), d("X/")}, dup},
      {{f("...")}, dots},
      {{f(". .")}, dots},
      {{f(".. ")}, dots},
      {{f("   ")}, dots},
      {{f("A/.../B")}, dots},
      {{f(".A"), f("A.")}, ""},
      {{f("../A")}, "an entry name would leave the current directory"},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const kit::Entry& e : c.entries) names += e.name + " | ";
    EXPECT_EQ(kit::entries_refusal(c.entries), c.refusal) << names;
  }
}

TEST(KitGif, ExtensionBlocksAreJoinedAsAReaderJoinsThem) {
  auto b = [](std::initializer_list<int> v) {
    std::string out;
    for (int c : v) out += static_cast<char>(c);
    return out;
  };
  // 1x1, two global colours.
  const std::string head = "GIF89a" + b({1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255});
  const std::string image = b({0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0});
  struct Case {
    std::string body;
    std::string data;
  };
  const Case cases[] = {
      // A comment cut across two sub-blocks stands whole.
      {b({0x21, 0xfe, 3}) + "abc" + b({2}) + "de" + b({0}) + image + b({0x3b}), "abcde"},
      // Application and graphic-control blocks count too; image data does not.
      {image + b({0x21, 0xff, 2}) + "NE" + b({0, 0x21, 0xf9, 1}) + "x" + b({0, 0x3b}), "NEx"},
      // Cut short: what there is still counts.
      {b({0x21, 0xfe, 9}) + "abc", "abc"},
      {b({0x3b}), ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(kit::gif_extension_data(head + c.body, &out));
    EXPECT_EQ(out, c.data);
  }
  std::string out;
  EXPECT_FALSE(kit::gif_extension_data("GIF89", &out));
  EXPECT_FALSE(kit::gif_extension_data("PK" + std::string(20, 'x'), &out));
}
