// The stages' file rules on a drive in memory: what recognition reads and
// changes, the order in which the sweeps of archives found inside take a
// tree apart, what a wipe leaves, and where a failed upload goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "memory_disk.h"
#include "tester/config.h"
#include "tester/kinds.h"
#include "tester/stages.h"

namespace vok {
namespace {

using host::testing::MemoryDisk;

constexpr const char* kWs = "D:\\VOKTEMP.$$$";

// The settings are the program's own; each test starts from none and leaves none.
class FileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg;
    cfg = TesterConfig{};
    run.disk = &disk;
  }
  void TearDown() override { cfg = saved_; }

  // Only the changes of one kind, in order.
  std::vector<std::string> changes(std::string_view kind) const {
    std::vector<std::string> out;
    for (const std::string& c : disk.changes())
      if (c.compare(0, kind.size() + 1, std::string(kind) + " ") == 0) out.push_back(c);
    return out;
  }

  MemoryDisk disk;
  RunState run;
  TesterConfig saved_;
};

std::string zip_bytes(char version_byte = 0x0a) {
  std::string z = "PK\x03\x04";
  z += std::string(3, '\0');
  z += version_byte;
  z += std::string(200, 'z');
  return z;
}

// ---- recognition ----

TEST_F(FileRules, RecognitionReadsTheFrontAndTheLastFourBytesOnly) {
  cfg.ZIPPATH = "C:\\TOOLS\\ZIP.EXE";
  cfg.UNZIPPATH = "C:\\TOOLS\\UNZIP.EXE";
  std::string big = zip_bytes() + std::string(40000, 'x');
  disk.add_file("C:\\UP\\BIG.ZIP", big, host::kAttrReadOnly | host::kAttrHidden);
  // A self-extractor: its code is read as far as the tests look, and its end.
  std::string sfx = "MZ" + std::string(40000, 'x');
  sfx.replace(12784, 4, "PK\x03\x04");
  disk.add_file("C:\\UP\\BIG.EXE", sfx);
  bool testable = false;
  Outcome o = recognise_kind(run, "C:\\UP\\BIG.ZIP", &testable);
  EXPECT_TRUE(o.goes_on());
  EXPECT_TRUE(testable);
  EXPECT_EQ(run.kind, "zip");
  // Archive alone, so the tools may rewrite and delete it.
  uint8_t attr = 0;
  ASSERT_EQ(disk.get_attr("C:\\UP\\BIG.ZIP", &attr), 0);
  EXPECT_EQ(attr, host::kAttrArchive);
  o = recognise_kind(run, "C:\\UP\\BIG.EXE", &testable);
  EXPECT_TRUE(o.goes_on());
  EXPECT_EQ(run.kind, "zip");
  const std::vector<std::string> want = {
      "C:\\UP\\BIG.ZIP at 0, " + std::to_string(kFrontBytes),
      "C:\\UP\\BIG.EXE at 0, " + std::to_string(kFrontBytes),
      "C:\\UP\\BIG.EXE at " + std::to_string(kFrontBytes) + ", " +
          std::to_string(kHeadBytes - kFrontBytes),
      "C:\\UP\\BIG.EXE at " + std::to_string(sfx.size() - 4) + ", 4"};
  EXPECT_EQ(disk.reads(), want);
}

// What the front leaves unread never changes a kind: every file is
// recognised as it is from its whole head and its end.
TEST_F(FileRules, RecognitionFromTheFrontAloneDecidesAsTheWholeHeadWould) {
  std::mt19937 rng(7);
  const std::string starts[] = {"PK\x03\x04",
                                "MZ",
                                "\x1a",
                                "\x1a\x02\x00%",
                                "\x60\xea",
                                "xx-lh5-",
                                "\177ELF",
                                "\x60\x1a",
                                "\x87\xcd",
                                std::string("\0\0\x03\xf3", 4),
                                "7z\xbc\xaf\x27\x1c",
                                ""};
  const std::string ends[] = {std::string("\x60\xea\x00\x00", 4), std::string("\xfe\x00", 2), ""};
  // An LHA level 0 header: a checksum over its body, the level at 20.
  std::string lha =
      std::string(2, '\0') + "-lh5-" + std::string(13, '\x11') + '\0' + std::string(5, '\x11');
  lha[0] = static_cast<char>(lha.size() - 2);
  unsigned sum = 0;
  for (size_t k = 2; k < lha.size(); ++k) sum += static_cast<unsigned char>(lha[k]);
  lha[1] = static_cast<char>(sum & 0xFF);
  for (int round = 0; round < 3000; ++round) {
    const size_t size = rng() % 3 == 0 ? rng() % 200 : rng() % 20000;
    std::string data(size, '\0');
    for (char& ch : data) ch = static_cast<char>(rng() % 256);
    auto put = [&](size_t at, const std::string& b) {
      if (at + b.size() <= data.size()) data.replace(at, b.size(), b);
    };
    put(0, starts[round % std::size(starts)]);
    const size_t far[] = {12784, 15563, 15769, 2698, 5000, 257};
    put(far[rng() % std::size(far)], rng() % 2 ? "PK\x03\x04" : (rng() % 2 ? lha : "ustar"));
    if (data.size() > 2698 && rng() % 2) data[2698] = '\x1a';
    const std::string& end = ends[rng() % std::size(ends)];
    if (data.size() >= end.size()) put(data.size() - end.size(), end);

    const std::string name = "D:\\F" + std::to_string(round) + ".DAT";
    disk.add_file(name, data);
    const std::string tail = data.substr(data.size() - std::min<size_t>(data.size(), 4));
    const Recognition whole =
        recognise_bytes(name, static_cast<int64_t>(size),
                        std::string_view(data).substr(0, static_cast<size_t>(kHeadBytes)), tail);
    bool testable = false;
    run.av_present = "N";
    ASSERT_TRUE(recognise_kind(run, name, &testable).goes_on());
    EXPECT_EQ(run.kind, whole.kind) << round;
    EXPECT_EQ(run.av_present == "Y", whole.av_mark) << round;
  }
}

TEST_F(FileRules, RecognitionOutcomes) {
  struct Case {
    const char* what;
    std::string bytes;
    bool configured;
    const char* fault;  // an operation that fails on the file with 31, or ""
    Outcome::Way way;
    int code;
    const char* kind;
    bool testable;
    bool av;
  } cases[] = {
      {"a ZIP its tools can test", zip_bytes(), true, "", Outcome::Way::kGoOn, 0, "zip", true,
       false},
      {"a ZIP without its tools", zip_bytes(), false, "", Outcome::Way::kGoOn, 0, "zip", false,
       false},
      {"a ZIP with an AV mark", zip_bytes(0x20), true, "", Outcome::Way::kGoOn, 0, "zip", true,
       true},
      {"a small ZIP is still a ZIP", zip_bytes().substr(0, 100), true, "", Outcome::Way::kGoOn, 0,
       "zip", true, false},
      {"29 bytes are too few for a ZIP's local header", zip_bytes().substr(0, 29), true, "",
       Outcome::Way::kGoOn, 0, "non", false, false},
      {"a file that will not open", zip_bytes(), true, "open", Outcome::Way::kIoError, 31, "non",
       false, false},
      {"a file that will not read", zip_bytes(), true, "read", Outcome::Way::kIoError, 31, "non",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk d;
    run = RunState{};
    run.disk = &d;
    run.av_present = "NO";
    cfg.ZIPPATH = c.configured ? "C:\\TOOLS\\ZIP.EXE" : "";
    cfg.UNZIPPATH = c.configured ? "C:\\TOOLS\\UNZIP.EXE" : "";
    d.add_file("C:\\UP\\F.ZIP", c.bytes);
    if (*c.fault) d.fail(c.fault, "C:\\UP\\F.ZIP", 31);
    bool testable = true;
    Outcome o = recognise_kind(run, "C:\\UP\\F.ZIP", &testable);
    EXPECT_EQ(o.way, c.way);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(run.kind, c.kind);
    EXPECT_EQ(testable, c.testable);
    EXPECT_EQ(run.av_present, c.av ? "Y" : "NO");
  }
  // A file that is not there at all ends the run with the open's error.
  run.disk = &disk;
  disk.add_dir("C:\\UP");
  bool testable = true;
  Outcome gone = recognise_kind(run, "C:\\UP\\GONE.ZIP", &testable);
  EXPECT_EQ(gone.way, Outcome::Way::kIoError);
  EXPECT_EQ(gone.code, 2);
}

TEST_F(FileRules, RecognitionNeverTouchesTheDirectoryEntries) {
  disk.add_dir("C:\\UP\\SUB", host::kAttrReadOnly);
  disk.chdir("C:\\UP\\SUB");
  for (const char* dot : {".", ".."}) {
    bool testable = true;
    EXPECT_TRUE(recognise_kind(run, dot, &testable).goes_on());
    EXPECT_FALSE(testable);
  }
  EXPECT_TRUE(disk.changes().empty());
  EXPECT_TRUE(disk.opened().empty());
  // A host name that begins with "." is a file like any other.
  disk.add_file("C:\\UP\\SUB\\.ZIP", zip_bytes());
  bool testable = false;
  EXPECT_TRUE(recognise_kind(run, ".ZIP", &testable).goes_on());
  EXPECT_EQ(run.kind, "zip");
}

// ---- the sweeps of archives found inside ----

// Plain files only: each is recognised as nothing and deleted where it lies,
// so no tool runs.
void plain_tree(MemoryDisk& d) {
  d.add_file("D:\\VOKTEMP.$$$\\A.TXT", "a");
  d.add_file("D:\\VOKTEMP.$$$\\.HIDDEN", "dot", host::kAttrHidden);
  d.add_file("D:\\VOKTEMP.$$$\\B\\B1.TXT", "b1", host::kAttrReadOnly | host::kAttrSystem);
  d.add_file("D:\\VOKTEMP.$$$\\B\\C\\C1.TXT", "c1");
  d.add_file("D:\\VOKTEMP.$$$\\B\\D\\D1.TXT", "d1");
  d.add_dir("D:\\VOKTEMP.$$$\\B\\D", host::kAttrReadOnly | host::kAttrHidden);
  d.add_file("D:\\VOKTEMP.$$$\\E\\E1.TXT", "e1");
  d.add_file("D:\\KEEP\\K.TXT", "keep");
}

TEST_F(FileRules, SweepsTakeTheTreeApartFromItsLastLeafUp) {
  plain_tree(disk);
  run.workspace_path = kWs;
  Outcome o = scan_imbedded(run);
  EXPECT_TRUE(o.goes_on());
  const std::vector<std::string> removed = {
      "remove D:\\VOKTEMP.$$$\\E\\E1.TXT",    "rmdir D:\\VOKTEMP.$$$\\E",
      "remove D:\\VOKTEMP.$$$\\B\\D\\D1.TXT", "rmdir D:\\VOKTEMP.$$$\\B\\D",
      "remove D:\\VOKTEMP.$$$\\B\\C\\C1.TXT", "rmdir D:\\VOKTEMP.$$$\\B\\C",
      "remove D:\\VOKTEMP.$$$\\B\\B1.TXT",    "rmdir D:\\VOKTEMP.$$$\\B",
      "remove D:\\VOKTEMP.$$$\\.HIDDEN",      "remove D:\\VOKTEMP.$$$\\A.TXT",
  };
  std::vector<std::string> got;
  for (const std::string& c : disk.changes())
    if (c.rfind("remove ", 0) == 0 || c.rfind("rmdir ", 0) == 0) got.push_back(c);
  EXPECT_EQ(got, removed);
  EXPECT_TRUE(disk.tree(kWs).empty());
  EXPECT_TRUE(disk.exists("D:\\KEEP\\K.TXT"));
  EXPECT_EQ(run.imbedded_pass, 1);
}

TEST_F(FileRules, SweepsEndWithAnIoErrorInsteadOfWalkingForever) {
  struct Case {
    const char* what;
    const char* op;
    const char* path;
    uint16_t err;
    int code;  // the run's end
    const char* kept;
  } cases[] = {
      {"a leaf that will not go", "rmdir", "D:\\VOKTEMP.$$$\\B\\C", 5, 5,
       "D:\\VOKTEMP.$$$\\B\\C\\"},
      // Passed by, it keeps its parent from going.
      {"a directory that will not be entered", "chdir", "D:\\VOKTEMP.$$$\\E", 3, 3,
       "D:\\VOKTEMP.$$$\\E\\E1.TXT"},
      {"a file that will not open", "open", "D:\\VOKTEMP.$$$\\B\\B1.TXT", 32, 32,
       "D:\\VOKTEMP.$$$\\B\\B1.TXT"},
      {"a file that will not go", "remove", "D:\\VOKTEMP.$$$\\B\\C\\C1.TXT", 5, 5,
       "D:\\VOKTEMP.$$$\\B\\C\\C1.TXT"},
      // Still read-only when recognition has looked at it: its delete is refused.
      {"a read-only file whose attributes will not clear", "set_attr", "D:\\VOKTEMP.$$$\\B\\B1.TXT",
       5, 5, "D:\\VOKTEMP.$$$\\B\\B1.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk d;
    plain_tree(d);
    d.fail(c.op, c.path, c.err);
    run = RunState{};
    run.disk = &d;
    run.workspace_path = kWs;
    Outcome o = scan_imbedded(run);
    EXPECT_EQ(o.way, Outcome::Way::kIoError);
    EXPECT_EQ(o.code, c.code);
    const std::vector<std::string> left = d.tree(kWs);
    EXPECT_NE(std::find(left.begin(), left.end(), c.kept), left.end());
    EXPECT_TRUE(d.exists("D:\\KEEP\\K.TXT"));
  }
}

// What the sweep changes on each file it looks at: a file that goes at once
// is cleared only as far as its delete needs (read-only), so a hidden or
// system one is removed untouched; the name it was listed under is opened
// whatever it has become, and what it leads to then decides.
TEST_F(FileRules, SweepsClearOnlyWhatTheDeleteNeeds) {
  constexpr const char* kF = "D:\\VOKTEMP.$$$\\F.TXT";
  struct Case {
    const char* what;
    uint8_t attr;
    // Between the listing and the open: 's' the name becomes a FIFO, 'v' it
    // vanishes, 0 nothing.
    char meanwhile;
    int code;            // the run's end: 0 goes on, else an I/O error
    bool read;           // whether its bytes were read
    const char* change;  // what was done to it before its removal, or ""
  } cases[] = {
      {"hidden", host::kAttrHidden, 0, 0, true, ""},
      {"system", host::kAttrSystem | host::kAttrArchive, 0, 0, true, ""},
      {"plain", host::kAttrArchive, 0, 0, true, ""},
      {"read-only", host::kAttrReadOnly, 0, 0, true, "set_attr D:\\VOKTEMP.$$$\\F.TXT 00"},
      {"read-only, hidden and system", host::kAttrReadOnly | host::kAttrHidden | host::kAttrSystem,
       0, 0, true, "set_attr D:\\VOKTEMP.$$$\\F.TXT 06"},
      {"swapped for a FIFO", host::kAttrReadOnly | host::kAttrHidden, 's', 0, false, ""},
      {"vanished", host::kAttrHidden, 'v', 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk d;
    d.add_file(kF, "some text", c.attr);
    if (c.meanwhile == 's') d.before_open(kF, [&d] { d.add_special(kF); });
    if (c.meanwhile == 'v') d.before_open(kF, [&d] { d.remove_node(kF); });
    run = RunState{};
    run.disk = &d;
    run.workspace_path = kWs;
    Outcome o = scan_imbedded(run);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.way, c.code ? Outcome::Way::kIoError : Outcome::Way::kGoOn);
    std::vector<std::string> got;
    for (const std::string& change : d.changes())
      if (change.find("F.TXT") != std::string::npos) got.push_back(change);
    std::vector<std::string> want;
    if (*c.change) want.emplace_back(c.change);
    if (c.code == 0) want.emplace_back("remove D:\\VOKTEMP.$$$\\F.TXT");
    EXPECT_EQ(got, want);
    EXPECT_EQ(!d.reads().empty(), c.read);
    EXPECT_FALSE(d.exists(kF));
  }
}

// A file that stays is cleared to archive alone, as it always was; the
// clearing waits only until recognition has decided, and comes before the
// run ends where the file will not read.
TEST_F(FileRules, RecognitionClearsWhatStays) {
  cfg.ZIPPATH = "C:\\TOOLS\\ZIP.EXE";
  cfg.UNZIPPATH = "C:\\TOOLS\\UNZIP.EXE";
  constexpr uint8_t kAll = host::kAttrReadOnly | host::kAttrHidden | host::kAttrSystem;
  const std::vector<std::string> cleared = {"set_attr C:\\UP\\IN.ZIP 20"};
  {
    SCOPED_TRACE("handed back");
    MemoryDisk d;
    run.disk = &d;
    d.add_file("C:\\UP\\IN.ZIP", zip_bytes(), kAll);
    bool testable = false;
    std::unique_ptr<host::LookedFile> held;
    ASSERT_TRUE(recognise_kind(run, "C:\\UP\\IN.ZIP", &testable, &held, true).goes_on());
    EXPECT_TRUE(testable);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(d.changes().empty());
    EXPECT_EQ(held->clear(), host::kAttrArchive);
    EXPECT_EQ(d.changes(), cleared);
    uint8_t attr = 0;
    ASSERT_EQ(d.get_attr("C:\\UP\\IN.ZIP", &attr), 0);
    EXPECT_EQ(attr, host::kAttrArchive);
  }
  for (const char* fault : {"", "read", "open"}) {
    SCOPED_TRACE(fault);
    MemoryDisk d;
    run.disk = &d;
    d.add_file("C:\\UP\\IN.ZIP", zip_bytes(), kAll);
    if (*fault) d.fail(fault, "C:\\UP\\IN.ZIP", 31);
    bool testable = false;
    Outcome o = recognise_kind(run, "C:\\UP\\IN.ZIP", &testable);
    EXPECT_EQ(o.code, *fault ? 31 : 0);
    EXPECT_EQ(d.changes(), cleared);
    EXPECT_TRUE(d.exists("C:\\UP\\IN.ZIP"));
  }
}

// ---- the wipe ----

TEST_F(FileRules, WipeTakesEverythingAndEndsBesideTheTree) {
  struct Case {
    const char* start;
    const char* ends;
    bool top_goes;
  } cases[] = {
      {kWs, "D:\\", true},
      {"D:\\VOKTEMP.$$$\\B\\D", "D:\\", true},
      // Back on another drive, the wiped one still has the top as its
      // current directory, which DOS does not remove.
      {"C:\\BBS", "C:\\BBS", false},
      {"D:\\KEEP", "D:\\KEEP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    MemoryDisk d;
    plain_tree(d);
    d.add_dir("C:\\BBS");
    d.add_dir("D:\\VOKTEMP.$$$\\E\\F", host::kAttrReadOnly | host::kAttrSystem);
    ASSERT_EQ(d.chdir(c.start), 0);
    wipe_tree(kWs, false, host::kAttrAll, d);
    EXPECT_EQ(d.exists(kWs), !c.top_goes);
    EXPECT_TRUE(d.tree(kWs).empty());
    EXPECT_TRUE(d.exists("D:\\KEEP\\K.TXT"));
    std::string cwd;
    d.get_cwd(&cwd);
    EXPECT_EQ(cwd, c.ends);
    // No attribute is cleared on a file about to go; directories that
    // carry some are cleared before they are entered.
    std::vector<std::string> attrs;
    for (const std::string& change : d.changes())
      if (change.rfind("set_attr ", 0) == 0) attrs.push_back(change);
    const std::vector<std::string> want = {"set_attr D:\\VOKTEMP.$$$\\B\\D 00",
                                           "set_attr D:\\VOKTEMP.$$$\\E\\F 00"};
    EXPECT_EQ(attrs, want);
  }
}

TEST_F(FileRules, WipeGoesOnPastWhatWillNotGo) {
  plain_tree(disk);
  disk.fail("remove", "D:\\VOKTEMP.$$$\\B\\C\\C1.TXT", 5);
  disk.fail("rmdir", "D:\\VOKTEMP.$$$\\E", 5);
  wipe_tree(kWs, false, host::kAttrAll, disk);
  const std::vector<std::string> left = {
      "D:\\VOKTEMP.$$$\\B\\",
      "D:\\VOKTEMP.$$$\\B\\C\\",
      "D:\\VOKTEMP.$$$\\B\\C\\C1.TXT",
      "D:\\VOKTEMP.$$$\\E\\",
  };
  EXPECT_EQ(disk.tree(kWs), left);
  // A path that cannot be entered wipes nothing, above all not where it stands.
  MemoryDisk d;
  plain_tree(d);
  ASSERT_EQ(d.chdir("D:\\KEEP"), 0);
  wipe_tree("D:\\NOWHERE", false, host::kAttrAll, d);
  wipe_tree("", false, host::kAttrAll, d);
  EXPECT_TRUE(d.changes().empty());
  std::string cwd;
  d.get_cwd(&cwd);
  EXPECT_EQ(cwd, "D:\\KEEP");
}

// ---- the date limit ----

TEST_F(FileRules, DateLimitLooksAtTheTopOfTheWorkspaceOnly) {
  const host::DosDate old{1990, 5, 5}, recent{2020, 5, 5};
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, bool, uint8_t, host::DosDate>>
        entries;  // name, dir, attr, date
    const char* kind;
    bool passes;
  } cases[] = {
      {"one recent file among old ones",
       {{"A.TXT", false, 0x20, old}, {"B.TXT", false, 0x20, recent}},
       "zip",
       true},
      {"a recent hidden directory counts",
       {{"A.TXT", false, 0x20, old}, {"SUB", true, 0x02, recent}},
       "zip",
       true},
      {"a recent name beginning with a dot does not",
       {{".NEW", false, 0x20, recent}, {"A.TXT", false, 0x20, old}},
       "zip",
       false},
      {"nothing recent", {{"A.TXT", false, 0x21, old}, {"SUB", true, 0x00, old}}, "zip", false},
      {"a picture has no date limit", {{"A.TXT", false, 0x20, old}}, "gif", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk d;
    run = RunState{};
    run.disk = &d;
    run.kind = c.kind;
    run.upload_path = "C:\\UP\\TEST.ZIP";
    run.workspace_path = kWs;
    cfg.DATELIMIT = "D 01/01/2000";
    cfg.SYSOPDIR = "C:\\SYSOP";
    cfg.BBSDIR = "C:\\BBS";
    d.add_file(run.upload_path, "the upload");
    d.add_dir("C:\\SYSOP");
    d.add_dir("C:\\BBS");
    d.add_dir(kWs);
    for (const auto& [name, dir, attr, date] : c.entries) {
      const std::string path = std::string(kWs) + "\\" + name;
      if (dir) {
        d.add_dir(path, attr, date);
        d.add_file(path + "\\NEWER.TXT", "", 0x20, recent);  // below the top: never looked at
      } else {
        d.add_file(path, "", attr, date);
      }
    }
    ASSERT_EQ(d.chdir(kWs), 0);
    Outcome o = check_date_limit(run);
    if (c.passes) {
      EXPECT_TRUE(o.goes_on());
      EXPECT_TRUE(d.changes().empty());
    } else {
      EXPECT_EQ(o.way, Outcome::Way::kEnd);
      EXPECT_EQ(o.code, kExitTooOld);
      EXPECT_TRUE(d.exists("C:\\SYSOP\\TEST.ZIP"));
      EXPECT_FALSE(d.exists(run.upload_path));
      EXPECT_FALSE(d.exists(kWs));  // cleared
    }
  }
}

// ---- where a failed upload goes ----

TEST_F(FileRules, RejectedUploadTakesTheFirstFreeName) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, uint8_t>>
        present;  // files there before, and their attributes
    const char* ext;
    const char* lands;
  } cases[] = {
      {"SYSOPDIR under its own name", {}, ".VOK", "C:\\SYSOP\\TEST.ZIP"},
      {"a virus as .VIR", {}, ".VIR", "C:\\SYSOP\\TEST.VIR"},
      {"its name taken in SYSOPDIR",
       {{"C:\\SYSOP\\TEST.ZIP", 0x20}},
       ".VOK",
       "C:\\SYSOP\\TEST.VOK"},
      // Never beside itself, where a board importing its upload directory
      // would offer it.
      {"both taken in SYSOPDIR: a spare name there",
       {{"C:\\SYSOP\\TEST.ZIP", 0x20}, {"C:\\SYSOP\\TEST.VOK", 0x20}},
       ".VOK",
       "C:\\SYSOP\\TEST.V01"},
      {"the next spare name",
       {{"C:\\SYSOP\\TEST.ZIP", 0x20},
        {"C:\\SYSOP\\TEST.VOK", 0x20},
        {"C:\\UP\\TEST.VOK", 0x20},
        {"C:\\SYSOP\\TEST.V01", 0x20}},
       ".VOK",
       "C:\\SYSOP\\TEST.V02"},
      {"its new name held by a read-only file",
       {{"C:\\SYSOP\\TEST.ZIP", 0x20}, {"C:\\SYSOP\\TEST.VOK", 0x01}},
       ".VOK",
       "C:\\SYSOP\\TEST.V01"},
      // Read-only counts as missing to the first check, but is never replaced.
      {"a read-only quarantined file", {{"C:\\SYSOP\\TEST.ZIP", 0x01}}, ".VOK", "C:\\UP\\TEST.VOK"},
      {"a directory under its name", {}, ".VOK", "C:\\UP\\TEST.VOK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk d;
    run = RunState{};
    run.disk = &d;
    run.upload_path = "C:\\UP\\TEST.ZIP";
    cfg.SYSOPDIR = "C:\\SYSOP";
    d.add_file(run.upload_path, "the upload");
    d.add_dir("C:\\SYSOP");
    if (std::string(c.what) == "a directory under its name") d.add_dir("C:\\SYSOP\\TEST.ZIP\\X");
    for (const auto& [path, attr] : c.present) d.add_file(path, "earlier", attr);
    reject_upload(run, c.ext);
    EXPECT_FALSE(d.exists(run.upload_path));
    ASSERT_TRUE(d.exists(c.lands));
    std::unique_ptr<host::DiskFile> f;
    ASSERT_EQ(d.open(c.lands, host::DosFile::kRead, &f), 0);
    char buf[16];
    size_t got = 0;
    f->read_at(0, buf, sizeof buf, &got);
    EXPECT_EQ(std::string(buf, got), "the upload");
    // Nothing there before was replaced or removed.
    for (const auto& [path, attr] : c.present) EXPECT_TRUE(d.exists(path)) << path;
    EXPECT_TRUE(changes("remove").empty());
  }
}

TEST_F(FileRules, RejectedUploadWithoutSysopDirLeavesItsName) {
  run.upload_path = "C:\\UP\\TEST.ZIP";
  cfg.SYSOPDIR = "C:\\MISSING";
  disk.add_file(run.upload_path, "the upload");
  disk.add_file("C:\\UP\\TEST.VOK", "earlier");
  reject_upload(run, ".VOK");
  EXPECT_FALSE(disk.exists(run.upload_path));
  EXPECT_TRUE(disk.exists("C:\\UP\\TEST.V01"));
  EXPECT_TRUE(disk.exists("C:\\UP\\TEST.VOK"));
}

}  // namespace
}  // namespace vok
