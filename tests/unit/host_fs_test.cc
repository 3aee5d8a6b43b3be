// DOS file services on a temporary board with drives C and D.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/drives.h"
#include "tests/unit/host_test_fixture.h"

namespace host::testing {
namespace {

std::string host_cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

std::vector<std::string> names(const std::vector<DirEntry>& v) {
  std::vector<std::string> out;
  for (const DirEntry& e : v) out.push_back(e.name);
  return out;
}

class HostPaths : public TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    make_dir("c/Bbs/Files");
    make_file("c/Bbs/Files/ReadMe.txt");
    make_file("c/abc");
    make_file("c/ABC");
    make_file("c/a*b.txt");
    make_file("c/X*Y");  // shows as "X_Y", but a real "x_y" matches before it
    make_file("c/x_y");
    make_dir("outside");
    make_file("outside/secret");
    make_link(at("outside"), "c/Link");
    make_link("Files", "c/Bbs/Inner");  // a link that stays on the drive is refused too
    make_dir("d/Sub");
  }
};

TEST_F(HostPaths, ResolveTable) {
  ASSERT_EQ(dos_chdir("D:\\SUB"), 0);
  ASSERT_EQ(dos_chdir("C:\\"), 0);
  struct Case {
    const char* path;
    uint16_t err;
    std::string want;  // below base_, or a host path when it begins with "/"
  } cases[] = {
      {"C:\\BBS\\FILES\\README.TXT", 0, "c/Bbs/Files/ReadMe.txt"},
      {"c:/bbs/files/readme.txt", 0, "c/Bbs/Files/ReadMe.txt"},
      {"\\Bbs\\FILES", 0, "c/Bbs/Files"},
      {"BBS\\NEW.TXT", 0, "c/Bbs/NEW.TXT"},  // a missing leaf is kept as given
      {"C:\\BBS\\..\\..\\..\\..\\BBS", 0, "c/Bbs"},
      {"C:\\..", 0, "c"},
      {"D:X.TXT", 0, "d/Sub/X.TXT"},  // relative to D's own current directory
      {"D:\\X.TXT", 0, "d/X.TXT"},
      {"abc", 0, "c/abc"},  // exact names win
      {"ABC", 0, "c/ABC"},
      {"Abc", 0, "c/ABC"},  // otherwise the smallest in bytes, every time
      {"A_B.TXT", 0, "c/a*b.txt"},  // the shown form reaches the real entry
      {"X_Y", 0, "c/x_y"},
      {"C:\\x*y", 0, "c/x*y"},  // a wildcard leaf is left for the tool
      {"C:\\X*Y\\Z", kDosPathNotFound, ""},
      {"C:\\BBS\\*.ZIP", 0, "c/Bbs/*.ZIP"},
      {"C:\\NOPE\\X", kDosPathNotFound, ""},
      {"C:\\BBS\\FILES\\README.TXT\\X", kDosPathNotFound, ""},
      {"C:\\LINK\\SECRET", kDosPathNotFound, ""},
      {"C:\\BBS\\INNER\\README.TXT", kDosPathNotFound, ""},
      {"Q:\\X", kDosInvalidDrive, ""},
      {"A:X", kDosInvalidDrive, ""},
      {"", kDosPathNotFound, ""},
      {"/etc/hostname", 0, "/etc/hostname"},
  };
  for (const Case& c : cases) {
    std::string h;
    EXPECT_EQ(dos_resolve(c.path, &h), c.err) << c.path;
    if (c.err == 0) {
      EXPECT_EQ(h, c.want[0] == '/' ? c.want : at(c.want)) << c.path;
    }
  }
}

TEST_F(HostPaths, CurrentDirectoryPerDriveAndOnTheHost) {
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\");
  EXPECT_EQ(dos_current_drive(), 'C');

  ASSERT_EQ(dos_chdir("bbs\\files"), 0);
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\BBS\\FILES");
  EXPECT_EQ(host_cwd(), at("c/Bbs/Files"));

  ASSERT_EQ(dos_chdir("D:\\sub"), 0);  // a drive letter also changes the drive
  EXPECT_EQ(dos_current_drive(), 'D');
  EXPECT_EQ(host_cwd(), at("d/Sub"));
  ASSERT_EQ(dos_get_cwd('c', &cwd), 0);
  EXPECT_EQ(cwd, "C:\\BBS\\FILES");
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "D:\\SUB");

  ASSERT_EQ(dos_chdir("C:"), 0);  // back to C's own directory
  EXPECT_EQ(host_cwd(), at("c/Bbs/Files"));
  ASSERT_EQ(dos_chdir("..\\..\\..\\.."), 0);
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\");

  EXPECT_EQ(dos_chdir("NOPE"), kDosPathNotFound);
  EXPECT_EQ(dos_chdir("LINK"), kDosPathNotFound);
  EXPECT_EQ(dos_chdir("ABC"), kDosPathNotFound);
  EXPECT_EQ(dos_chdir("Q:\\"), kDosInvalidDrive);
  EXPECT_EQ(dos_get_cwd('Q', &cwd), kDosInvalidDrive);
  EXPECT_EQ(dos_current_drive(), 'C');

  // A host path under a root becomes that drive's directory.
  ASSERT_EQ(dos_chdir(at("d/Sub")), 0);
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "D:\\SUB");
  EXPECT_EQ(dos_chdir(at("outside")), kDosPathNotFound);
}

TEST_F(HostPaths, InitTakesTheHostDirectoryLongestRootFirst) {
  setenv("VOK_DRIVE_E", at("c/Bbs").c_str(), 1);
  ASSERT_EQ(chdir(at("c/Bbs/Files").c_str()), 0);
  dos_init();
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "E:\\FILES");
  ASSERT_EQ(dos_get_cwd('C', &cwd), 0);
  EXPECT_EQ(cwd, "C:\\");

  // A host name with a backslash is one component, shown with "_".
  make_dir("c/back\\slash");
  ASSERT_EQ(chdir(at("c/back\\slash").c_str()), 0);
  dos_init();
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\BACK_SLASH");
  std::string h;
  ASSERT_EQ(dos_resolve("new.txt", &h), 0);
  EXPECT_EQ(h, at("c/back\\slash/new.txt"));
  ASSERT_EQ(dos_from_host(at("c/back\\slash/x"), &h), true);
  EXPECT_EQ(h, "C:\\back_slash\\x");

  // Off every drive: C at its root, and the host follows.
  ASSERT_EQ(chdir(at("outside").c_str()), 0);
  dos_init();
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\");
  EXPECT_EQ(host_cwd(), at("c"));

  // Without C, the first mapped drive.
  unsetenv("VOK_DRIVE_C");
  ASSERT_EQ(chdir(at("outside").c_str()), 0);
  dos_init();
  EXPECT_EQ(dos_current_drive(), 'D');
  EXPECT_EQ(host_cwd(), at("d"));
}

TEST_F(HostPaths, RootsMayBeSymlinks) {
  make_link(at("d"), "dlink");
  setenv("VOK_DRIVE_F", at("dlink").c_str(), 1);
  dos_init();
  std::string h;
  ASSERT_EQ(dos_resolve("F:\\SUB", &h), 0);
  EXPECT_EQ(h, at("d/Sub"));
  EXPECT_EQ(drive_root('f'), at("d"));
}

TEST_F(HostPaths, FromHostTable) {
  setenv("VOK_DRIVE_E", at("c/Bbs").c_str(), 1);
  dos_init();
  make_link(at("c"), "clink");
  struct Case {
    std::string host;
    bool ok;
    std::string want;
  } cases[] = {
      {at("c"), true, "C:\\"},
      {at("c/Bbs/Files/ReadMe.txt"), true, "E:\\Files\\ReadMe.txt"},
      {at("c/abc"), true, "C:\\abc"},
      {at("c/a*b.txt"), true, "C:\\a_b.txt"},
      {at("d/Sub/../Sub/new.zip"), true, "D:\\Sub\\new.zip"},
      {at("clink/abc"), true, "C:\\abc"},
      {at("outside/secret"), false, ""},
      {"C:\\ABC", false, ""},
  };
  for (const Case& c : cases) {
    std::string dos;
    EXPECT_EQ(dos_from_host(c.host, &dos), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(dos, c.want) << c.host;
    }
  }
}

class HostFind : public TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    make_dir("c/W/sub");
    for (const char* f : {"b.txt", "A.txt", "hid", "sys", "ro", "B.TXT"}) make_file(std::string("c/W/") + f);
    ASSERT_EQ(dos_set_attr("C:\\W\\HID", kAttrHidden), 0);
    ASSERT_EQ(dos_set_attr("C:\\W\\SYS", kAttrSystem), 0);
    ASSERT_EQ(dos_set_attr("C:\\W\\RO", kAttrReadOnly | kAttrArchive), 0);
  }
};

TEST_F(HostFind, OrderAndMask) {
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    uint8_t mask;
    uint16_t err;
    V want;
  } cases[] = {
      {"C:\\W\\*.*", kAttrAll, 0, V{".", "..", "A.txt", "B.TXT", "b.txt", "hid", "ro", "sub", "sys"}},
      {"C:\\W\\*.*", 0, 0, V{"A.txt", "B.TXT", "b.txt", "ro"}},
      {"C:\\W\\*.*", kAttrDirectory, 0, V{".", "..", "A.txt", "B.TXT", "b.txt", "ro", "sub"}},
      {"C:\\W\\*.*", kAttrHidden, 0, V{"A.txt", "B.TXT", "b.txt", "hid", "ro"}},
      {"C:\\W\\????????.???", kAttrSystem, 0, V{"A.txt", "B.TXT", "b.txt", "ro", "sys"}},
      {"C:\\W\\*.TXT", kAttrAll, 0, V{"A.txt", "B.TXT", "b.txt"}},
      {"C:\\W\\b.txt", 0, 0, V{"B.TXT", "b.txt"}},
      {"C:\\W\\SUB", kAttrDirectory, 0, V{"sub"}},
      {"C:\\W\\SUB", 0, kDosNoMoreFiles, V{}},
      {"C:\\W\\*.ZIP", kAttrAll, kDosNoMoreFiles, V{}},
      {"C:\\*.*", kAttrAll, 0, V{"W"}},  // no "." or ".." at a drive root
      {"C:\\NOPE\\*.*", kAttrAll, kDosPathNotFound, V{}},
      {"Q:\\*.*", kAttrAll, kDosInvalidDrive, V{}},
  };
  for (const Case& c : cases) {
    std::vector<DirEntry> got;
    EXPECT_EQ(dos_list(c.pattern, c.mask, &got), c.err) << c.pattern;
    EXPECT_EQ(names(got), c.want) << c.pattern << " mask " << int(c.mask);
  }
}

TEST_F(HostFind, FinderWalksTheSameListAndReportsEntries) {
  ASSERT_EQ(dos_chdir("W"), 0);
  DosFinder f;
  DirEntry e;
  std::vector<std::string> seen;
  for (uint16_t r = f.first("*.*", kAttrAll, &e); r == 0; r = f.next(&e)) {
    seen.push_back(e.name);
    if (e.name == "sub" || e.name == "." || e.name == "..") {
      EXPECT_EQ(e.attr, kAttrDirectory);
    }
    if (e.name == "ro") {
      EXPECT_EQ(e.attr, kAttrReadOnly | kAttrArchive);
    }
    if (e.name == "A.txt") {
      EXPECT_EQ(e.attr, kAttrArchive);
      EXPECT_EQ(e.size, 1);
    }
  }
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(f.next(&e), kDosNoMoreFiles);
  EXPECT_EQ(f.first("*.ZIP", kAttrAll, &e), kDosNoMoreFiles);
}

TEST_F(HostFind, EntryDatesAreLocalAndClamped) {
  auto set_mtime = [&](const std::string& rel, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(at(rel).c_str(), tv), 0);
  };
  struct tm tm {};
  tm.tm_year = 1994 - 1900, tm.tm_mon = 6, tm.tm_mday = 15, tm.tm_hour = 13, tm.tm_min = 7,
  tm.tm_sec = 31, tm.tm_isdst = -1;
  set_mtime("c/W/A.txt", mktime(&tm));
  set_mtime("c/W/b.txt", 86400);           // 1970
  set_mtime("c/W/B.TXT", 4102444800LL * 2);  // far beyond 2107
  std::vector<DirEntry> got;
  ASSERT_EQ(dos_list("C:\\W\\*.TXT", 0, &got), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].date, (DosDate{1994, 7, 15}));
  EXPECT_EQ(got[0].hour, 13);
  EXPECT_EQ(got[0].minute, 7);
  EXPECT_EQ(got[0].second, 30);  // DOS two-second steps
  EXPECT_EQ(got[1].date, (DosDate{2107, 12, 31}));
  EXPECT_EQ(got[2].date, (DosDate{1980, 1, 1}));
  DosDate today = dos_today();
  EXPECT_GE(today.year, 1980);
  EXPECT_LE(today.year, 2107);
}

TEST_F(HostFind, ShownNamesAreListedAndReachable) {
  make_file("c/W/we\"ird|na:me", "data");
  make_file(std::string("c/W/ctl\x1b[2J"), "esc");
  std::vector<DirEntry> got;
  ASSERT_EQ(dos_list("C:\\W\\*.*", 0, &got), 0);
  std::vector<std::string> n = names(got);
  EXPECT_NE(std::find(n.begin(), n.end(), "we_ird_na_me"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "ctl_[2J"), n.end());
  std::string s;
  ASSERT_EQ(dos_read_file("C:\\W\\WE_IRD_NA_ME", &s), 0);
  EXPECT_EQ(s, "data");
  EXPECT_EQ(dos_delete("C:\\W\\ctl_[2J"), 0);
  EXPECT_FALSE(exists("c/W/ctl\x1b[2J"));
}

class HostAttrs : public TempDrives {};

TEST_F(HostAttrs, RoundTripAndDefaults) {
  make_file("c/f");
  make_dir("c/dir");
  uint8_t a = 0;
  ASSERT_EQ(dos_get_attr("F", &a), 0);
  EXPECT_EQ(a, kAttrArchive);
  ASSERT_EQ(dos_get_attr("DIR", &a), 0);
  EXPECT_EQ(a, kAttrDirectory);
  ASSERT_EQ(dos_get_attr("C:\\", &a), 0);
  EXPECT_EQ(a, kAttrDirectory);
  for (uint8_t want : {uint8_t{0}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x04}, uint8_t{0x27},
                       uint8_t{0x20}}) {
    ASSERT_EQ(dos_set_attr("f", want), 0);
    ASSERT_EQ(dos_get_attr("f", &a), 0);
    EXPECT_EQ(a, want);
  }
  struct stat st;
  ASSERT_EQ(dos_set_attr("f", kAttrReadOnly), 0);
  ASSERT_EQ(stat(at("c/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);  // read-only is the owner's write bit
  ASSERT_EQ(dos_set_attr("DIR", kAttrDirectory | kAttrHidden), 0);
  ASSERT_EQ(dos_get_attr("DIR", &a), 0);
  EXPECT_EQ(a, kAttrDirectory | kAttrHidden);
  EXPECT_EQ(dos_set_attr("f", kAttrVolume), kDosAccessDenied);
  EXPECT_EQ(dos_set_attr("f", kAttrDirectory), kDosAccessDenied);
  EXPECT_EQ(dos_get_attr("missing", &a), kDosFileNotFound);
  EXPECT_EQ(dos_set_attr("NOPE\\missing", 0), kDosPathNotFound);
}

TEST_F(HostAttrs, ReadOnlyAndDirectoriesRefuseDosWays) {
  // We may well run as root: the layer must refuse by itself.
  make_file("c/ro", "keep");
  make_dir("c/dir");
  ASSERT_EQ(dos_set_attr("RO", kAttrReadOnly), 0);
  for (DosFile::Mode m : {DosFile::kWrite, DosFile::kReadWrite, DosFile::kCreate, DosFile::kAppend}) {
    DosFile f;
    EXPECT_EQ(f.open("RO", m), kDosAccessDenied) << m;
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.open("DIR", m), kDosAccessDenied) << m;
  }
  EXPECT_EQ(dos_delete("RO"), kDosAccessDenied);
  EXPECT_EQ(dos_append_file("RO", "more"), kDosAccessDenied);
  std::string s;
  ASSERT_EQ(dos_read_file("RO", &s), 0);
  EXPECT_EQ(s, "keep");
  DosFile f;
  EXPECT_EQ(f.open("DIR", DosFile::kRead), kDosAccessDenied);
  EXPECT_EQ(dos_delete("DIR"), kDosAccessDenied);
  ASSERT_EQ(dos_set_attr("RO", 0), 0);
  EXPECT_EQ(dos_delete("RO"), 0);
  EXPECT_FALSE(exists("c/ro"));
}

TEST_F(HostAttrs, LinksAndSpecialsAreNeverFollowed) {
  make_file("outside", "target");
  ASSERT_EQ(chmod(at("outside").c_str(), 0644), 0);
  make_link(at("outside"), "c/link");
  ASSERT_EQ(mkfifo(at("c/fifo").c_str(), 0644), 0);
  uint8_t a = 0;
  for (const char* p : {"LINK", "FIFO"}) {
    ASSERT_EQ(dos_get_attr(p, &a), 0) << p;
    EXPECT_EQ(a, kAttrArchive) << p;
    EXPECT_EQ(dos_set_attr(p, kAttrReadOnly | kAttrHidden), 0) << p;
    // An empty plain file to readers; never opened, so the FIFO cannot block.
    DosFile f;
    ASSERT_EQ(f.open(p, DosFile::kRead), 0) << p;
    char buf[8];
    size_t got = 99;
    ASSERT_EQ(f.read_at(0, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    int64_t size = -1;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 0);
    f.close();
    for (DosFile::Mode m : {DosFile::kWrite, DosFile::kCreate, DosFile::kAppend})
      EXPECT_EQ(f.open(p, m), kDosAccessDenied) << p;
    int64_t sz = -1;
    ASSERT_EQ(dos_file_size(p, &sz), 0);
    EXPECT_EQ(sz, 0);
  }
  struct stat st;
  ASSERT_EQ(stat(at("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the target kept its mode
  EXPECT_EQ(dos_delete("LINK"), 0);
  EXPECT_EQ(dos_delete("FIFO"), 0);
  EXPECT_FALSE(exists("c/link"));
  EXPECT_FALSE(exists("c/fifo"));
  EXPECT_EQ(slurp(at("outside")), "target");
}

// Recognition opens a file and then settles its clearing to archive alone:
// in full for a file that stays, only as far as the delete needs for one
// that goes. Either way, with or without the listing's word that the name is
// a regular file, what the name leads to at the open decides.
TEST_F(HostAttrs, OpenLookAndTheClearingOrDeleteThatSettlesIt) {
  make_dir("c/w");
  ASSERT_EQ(dos_chdir("C:\\W"), 0);
  make_file("outside", "target");
  ASSERT_EQ(chmod(at("outside").c_str(), 0444), 0);
  struct Case {
    const char* name;
    const char* host;
    uint8_t attr;       // set before the open; 0xff: a link or FIFO, made below
    std::string bytes;  // what reading gives
  } cases[] = {
      {"RO", "c/w/ro", kAttrReadOnly | kAttrHidden | kAttrSystem, "read-only, hidden and system"},
      {"HID", "c/w/hid", kAttrHidden, "hidden"},
      {"SYS", "c/w/sys", kAttrSystem | kAttrArchive, "system"},
      {"PLAIN", "c/w/plain", kAttrArchive, "plain"},
      {"LOWER", "c/w/lower", kAttrArchive, "found by another case"},
      {"LINK", "c/w/link", 0xff, ""},  // never followed
      {"FIFO", "c/w/fifo", 0xff, ""},  // never blocks
  };
  for (bool listed_regular : {false, true}) {
    for (bool stays : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (listed_regular ? ", listed regular" : "") +
                     (stays ? ", stays" : ", goes"));
        if (std::string(c.name) == "LINK") {
          make_link(at("outside"), c.host);
        } else if (std::string(c.name) == "FIFO") {
          ASSERT_EQ(mkfifo(at(c.host).c_str(), 0644), 0);
        } else {
          make_file(c.host, c.bytes);
          ASSERT_EQ(dos_set_attr(c.name, c.attr), 0);
        }
        DosFile f;
        ASSERT_EQ(f.open_look(c.name, listed_regular), 0);
        int64_t size = -1;
        ASSERT_EQ(f.size(&size), 0);
        std::string got(64, '\0');
        size_t n = 0;
        ASSERT_EQ(f.read_at(0, got.data(), got.size(), &n), 0);
        got.resize(n);
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
        if (stays) {
          EXPECT_EQ(f.clear_looked(), kAttrArchive);
          f.close();
          uint8_t a = 0;
          ASSERT_EQ(dos_get_attr(c.name, &a), 0);
          EXPECT_EQ(a, kAttrArchive);
          ASSERT_EQ(dos_delete(c.name), 0);
        } else {
          EXPECT_EQ(f.delete_looked(c.name), 0);
          EXPECT_FALSE(exists(c.host));
        }
      }
    }
  }
  struct stat st;
  ASSERT_EQ(stat(at("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(slurp(at("outside")), "target");

  // A file that is archive alone already is written nothing.
  make_file("c/w/plain", "p");
  ASSERT_EQ(stat(at("c/w/plain").c_str(), &st), 0);
  const struct timespec before = st.st_ctim;
  DosFile f;
  ASSERT_EQ(f.open_look("PLAIN", true), 0);
  EXPECT_EQ(f.clear_looked(), kAttrArchive);
  f.close();
  ASSERT_EQ(stat(at("c/w/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_ctim.tv_sec, before.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, before.tv_nsec);
  // A directory put in its place is refused, and the file it opened is left
  // cleared; a missing file is not there.
  ASSERT_EQ(dos_set_attr("PLAIN", kAttrHidden), 0);
  ASSERT_EQ(f.open_look("PLAIN", true), 0);
  const int kept = open(at("c/w/plain").c_str(), O_RDONLY);
  ASSERT_GE(kept, 0);
  std::filesystem::remove(at("c/w/plain"));
  make_dir("c/w/plain");
  EXPECT_EQ(f.delete_looked("PLAIN"), kDosAccessDenied);
  EXPECT_TRUE(exists("c/w/plain"));
  char stored = 0;
  EXPECT_EQ(fgetxattr(kept, "user.vok.dosattr", &stored, 1), 1);
  EXPECT_EQ(stored, static_cast<char>(kAttrArchive));
  close(kept);
  f.close();
  for (bool listed_regular : {false, true})
    EXPECT_EQ(f.open_look("MISSING", listed_regular), kDosFileNotFound);
  EXPECT_EQ(f.open_look("PLAIN", true), kDosAccessDenied);  // a directory never opens
  // At a root the name goes the lookup's way.
  make_file("c/top", "t");
  ASSERT_EQ(f.open_look("C:\\TOP", true), 0);
  EXPECT_EQ(f.delete_looked("C:\\TOP"), 0);
  EXPECT_FALSE(exists("c/top"));
  make_file("c/w/ro2", "r");
  ASSERT_EQ(dos_set_attr("RO2", kAttrReadOnly), 0);
  ASSERT_EQ(f.open_look("ro2", true), 0);  // not there as given: looked up
  EXPECT_EQ(f.delete_looked("ro2"), 0);
  EXPECT_FALSE(exists("c/w/ro2"));
}

// A name the listing showed as a regular file, swapped for a FIFO (with a
// writer that has filled it) or taken away before the open: the FIFO is
// neither read nor waited on, and the missing file ends the look with 2.
TEST_F(HostAttrs, OpenLookAfterTheNameChangedUnderIt) {
  make_dir("c/w");
  ASSERT_EQ(dos_chdir("C:\\W"), 0);
  make_file("c/w/swap", "was a file");
  std::filesystem::remove(at("c/w/swap"));
  ASSERT_EQ(mkfifo(at("c/w/swap").c_str(), 0644), 0);
  const int writer = open(at("c/w/swap").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "in the pipe", 11), 11);
  DosFile f;
  ASSERT_EQ(f.open_look("SWAP", true), 0);
  int64_t size = -1;
  ASSERT_EQ(f.size(&size), 0);
  EXPECT_EQ(size, 0);
  char buf[32];
  size_t n = 99;
  ASSERT_EQ(f.read_at(0, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.delete_looked("SWAP"), 0);
  EXPECT_FALSE(exists("c/w/swap"));
  ASSERT_EQ(read(writer, buf, sizeof buf), 11);  // still all there
  close(writer);

  make_file("c/w/gone", "g");
  std::filesystem::remove(at("c/w/gone"));
  EXPECT_EQ(f.open_look("GONE", true), kDosFileNotFound);
}

// Entering a directory of an upload clears it to a plain directory from the
// same look; what is not a directory is neither entered nor changed.
TEST_F(HostAttrs, EnterClearsADirectoryAndEntersIt) {
  make_dir("c/up/sub");
  ASSERT_EQ(dos_set_attr("C:\\UP\\SUB", kAttrDirectory | kAttrReadOnly | kAttrHidden), 0);
  ASSERT_EQ(chmod(at("c/up/sub").c_str(), 0555), 0);
  make_file("c/up/file", "f");
  ASSERT_EQ(dos_set_attr("C:\\UP\\FILE", kAttrHidden), 0);
  ASSERT_EQ(dos_enter("C:\\UP\\SUB"), 0);
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\UP\\SUB");
  uint8_t a = 0;
  ASSERT_EQ(dos_get_attr("C:\\UP\\SUB", &a), 0);
  EXPECT_EQ(a, kAttrDirectory);
  struct stat st;
  ASSERT_EQ(stat(at("c/up/sub").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // it can be emptied and removed
  EXPECT_EQ(dos_enter("C:\\UP\\FILE"), kDosPathNotFound);
  ASSERT_EQ(dos_get_attr("C:\\UP\\FILE", &a), 0);
  EXPECT_EQ(a, kAttrHidden);
  EXPECT_EQ(dos_enter("C:\\UP\\NONE"), kDosPathNotFound);
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\UP\\SUB");
}

class HostFiles : public TempDrives {};

TEST_F(HostFiles, CreateReadWriteAppend) {
  DosFile f;
  ASSERT_EQ(f.open("C:\\New.Txt", DosFile::kCreate), 0);
  ASSERT_EQ(f.write("hello "), 0);
  f.close();
  EXPECT_TRUE(exists("c/New.Txt"));  // created names are stored as given
  ASSERT_EQ(dos_append_file("new.txt", "world"), 0);
  std::string s;
  ASSERT_EQ(dos_read_file("NEW.TXT", &s), 0);
  EXPECT_EQ(s, "hello world");
  ASSERT_EQ(f.open("new.txt", DosFile::kRead), 0);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(f.read_at(6, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "world");
  EXPECT_EQ(f.write("x"), kDosAccessDenied);  // read-only handle
  f.close();
  ASSERT_EQ(f.open("new.txt", DosFile::kCreate), 0);  // truncates
  f.close();
  int64_t size = -1;
  ASSERT_EQ(dos_file_size("new.txt", &size), 0);
  EXPECT_EQ(size, 0);

  EXPECT_EQ(dos_append_file("missing", "x"), kDosFileNotFound);
  EXPECT_EQ(f.open("missing", DosFile::kRead), kDosFileNotFound);
  EXPECT_EQ(f.open("NOPE\\x", DosFile::kCreate), kDosPathNotFound);
  EXPECT_EQ(f.open("bad*name", DosFile::kCreate), kDosPathNotFound);
  EXPECT_EQ(dos_create_new("fresh"), 0);
  EXPECT_EQ(dos_create_new("FRESH"), kDosFileExists);
  EXPECT_EQ(f.read_at(0, buf, 1, &got), kDosInvalidHandle);
}

TEST_F(HostFiles, WritingSetsTheArchiveBitAgain) {
  make_file("c/f");
  ASSERT_EQ(dos_set_attr("f", 0), 0);
  ASSERT_EQ(dos_append_file("f", "y"), 0);
  uint8_t a = 0;
  ASSERT_EQ(dos_get_attr("f", &a), 0);
  EXPECT_EQ(a, kAttrArchive);
}

TEST_F(HostFiles, MkdirRmdirDosWays) {
  ASSERT_EQ(dos_mkdir("VOKTEMP.$$$"), 0);
  EXPECT_EQ(dos_mkdir("voktemp.$$$"), kDosAccessDenied);
  make_file("c/file");
  EXPECT_EQ(dos_mkdir("FILE"), kDosAccessDenied);
  EXPECT_EQ(dos_mkdir("NOPE\\SUB"), kDosPathNotFound);
  ASSERT_EQ(dos_mkdir("voktemp.$$$\\inttemp.$$$"), 0);
  EXPECT_EQ(dos_rmdir("VOKTEMP.$$$"), kDosAccessDenied);  // not empty

  ASSERT_EQ(dos_chdir("VOKTEMP.$$$\\INTTEMP.$$$"), 0);
  EXPECT_EQ(dos_rmdir("C:\\VOKTEMP.$$$\\INTTEMP.$$$"), kDosCurrentDirectory);
  ASSERT_EQ(dos_chdir("D:\\"), 0);  // still C's current directory
  EXPECT_EQ(dos_rmdir("C:\\VOKTEMP.$$$\\INTTEMP.$$$"), kDosCurrentDirectory);
  ASSERT_EQ(dos_chdir("C:\\"), 0);
  EXPECT_EQ(dos_rmdir("C:\\VOKTEMP.$$$\\INTTEMP.$$$"), 0);
  EXPECT_EQ(dos_rmdir("C:\\VOKTEMP.$$$"), 0);
  EXPECT_EQ(dos_rmdir("C:\\VOKTEMP.$$$"), kDosPathNotFound);
  EXPECT_EQ(dos_rmdir("FILE"), kDosPathNotFound);
  EXPECT_EQ(dos_rmdir("C:\\"), kDosCurrentDirectory);
}

TEST_F(HostFiles, WildcardDeleteKeepsProtectedEntries) {
  const std::string longname = "a-very-long-host-file-name.extension";
  for (const std::string& f : {longname, std::string("PLAIN.TXT"), std::string("noext"),
                               std::string("ro"), std::string("hid"), std::string("sys")})
    make_file("c/" + f);
  make_dir("c/dir");
  make_file("c/dir/inner");
  make_file("outside", "target");
  make_link(at("outside"), "c/link");
  ASSERT_EQ(dos_set_attr("ro", kAttrReadOnly), 0);
  ASSERT_EQ(dos_set_attr("hid", kAttrHidden), 0);
  ASSERT_EQ(dos_set_attr("sys", kAttrSystem), 0);

  ASSERT_EQ(dos_wildcard_delete("????????.???"), 0);
  for (const std::string& f : {longname, std::string("PLAIN.TXT"), std::string("noext"),
                               std::string("link")})
    EXPECT_FALSE(exists("c/" + f)) << f;
  for (const char* f : {"ro", "hid", "sys", "dir", "dir/inner"}) EXPECT_TRUE(exists(std::string("c/") + f)) << f;
  EXPECT_EQ(slurp(at("outside")), "target");
  EXPECT_NE(dos_wildcard_delete("????????.???"), 0);  // nothing left to go

  make_file("d/a.zip");
  make_file("d/b.txt");
  ASSERT_EQ(dos_wildcard_delete("D:\\*.ZIP"), 0);
  EXPECT_FALSE(exists("d/a.zip"));
  EXPECT_TRUE(exists("d/b.txt"));
}

TEST_F(HostFiles, RenameNeverReplaces) {
  make_file("c/a", "A");
  make_file("c/b", "B");
  EXPECT_EQ(dos_rename("A", "B"), kDosAccessDenied);
  EXPECT_EQ(dos_rename("A", "b"), kDosAccessDenied);
  EXPECT_EQ(slurp(at("c/a")), "A");
  EXPECT_EQ(slurp(at("c/b")), "B");
  ASSERT_EQ(dos_rename("a", "D:\\moved"), 0);
  EXPECT_EQ(slurp(at("d/moved")), "A");
  ASSERT_EQ(dos_rename("b", "B"), 0);  // a change of case only
  EXPECT_TRUE(exists("c/B"));
  EXPECT_FALSE(exists("c/b"));
  EXPECT_EQ(dos_rename("missing", "x"), kDosFileNotFound);
  EXPECT_EQ(dos_rename("B", "NOPE\\x"), kDosPathNotFound);
  make_dir("c/dir");
  ASSERT_EQ(dos_rename("dir", "DIR2"), 0);
  EXPECT_TRUE(exists("c/DIR2"));
}

TEST_F(HostFiles, RenameAcrossFileSystemsCopies) {
  struct stat a, b;
  ASSERT_EQ(stat(base_.c_str(), &a), 0);
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  char tmpl[] = "/dev/shm/vokhost-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  make_file("c/up.zip", std::string(100000, 'z'));
  ASSERT_EQ(dos_set_attr("up.zip", kAttrHidden | kAttrArchive), 0);
  std::ofstream(other + "/taken") << "keep";
  EXPECT_EQ(dos_rename("up.zip", other + "/taken"), kDosAccessDenied);
  EXPECT_EQ(slurp(other + "/taken"), "keep");
  ASSERT_EQ(dos_rename("up.zip", other + "/up.zip"), 0);
  EXPECT_FALSE(exists("c/up.zip"));
  EXPECT_EQ(slurp(other + "/up.zip"), std::string(100000, 'z'));
  uint8_t attr = 0;
  ASSERT_EQ(dos_get_attr(other + "/up.zip", &attr), 0);
  EXPECT_EQ(attr, kAttrHidden | kAttrArchive);
  std::filesystem::remove_all(other);
}

TEST_F(HostFiles, DiskFree) {
  EXPECT_EQ(disk_free(5), -1);   // E is not mapped
  EXPECT_EQ(disk_free(1), -1);   // neither is A
  EXPECT_EQ(disk_free(27), -1);
  int64_t d = disk_free(4);
  EXPECT_GT(d, 0);
  setenv("VOK_FREE_C", "12345", 1);
  EXPECT_EQ(disk_free(3), 12345);
  EXPECT_EQ(disk_free(0), 12345);  // 0 is the current drive
  setenv("VOK_FREE_D", "99999999999999999999", 1);  // a cap above the truth changes nothing
  EXPECT_LT(std::llabs(disk_free(4) - d), int64_t{1} << 30);  // others write meanwhile
}

}  // namespace
}  // namespace host::testing
