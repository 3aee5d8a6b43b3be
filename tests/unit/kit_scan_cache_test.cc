// The run's records and what the kit remembers in them (a file is passed over
// only while it is the very file that was scanned or tested), and the run's
// cap on the archives inside one upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/run_account.h"
#include "host/scan_record.h"
#include "kit/budget.h"
#include "kit/file_record.h"
#include "kit/look_memo.h"
#include "kit/scan_cache.h"
#include "kit/tested_record.h"

namespace {

class ScanRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vokrec-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    ws_ = tmpl;
    fd_ = open(ws_.c_str(), O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(fd_, 3);
    name(fd_);
    setenv("VOK_WORKSPACE", ws_.c_str(), 1);
  }
  // Names a descriptor as the tester names its record.
  static void name(int fd) {
    struct stat st {};
    fstat(fd, &st);
    const std::string v = std::to_string(fd) + ":" + std::to_string(st.st_ino);
    setenv(host::kScanRecordVar, v.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(host::kScanRecordVar);
    unsetenv("VOK_WORKSPACE");
    unsetenv("VOK_EXTRACT_ARCHIVES");
    close(fd_);
    std::filesystem::remove_all(ws_);
  }
  // A file as extraction leaves it, a clock tick or more before its scan
  // ends (one changed within the tick of the scan's end is never trusted).
  std::string put(const std::string& name, const std::string& data) {
    std::string p = ws_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    usleep(25000);
    return p;
  }
  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // What a later scan of the run finds remembered.
  static bool seen_later(const std::string& p) {
    kit::ScanCache later;
    later.open();
    return later.seen(stat_of(p));
  }
  void remember(const std::string& p) {
    kit::ScanCache c;
    c.open();
    ASSERT_TRUE(c.in_use());
    EXPECT_FALSE(c.seen(stat_of(p)));
    c.done_asking();
    c.scanned(stat_of(p));
    c.save();
  }
  std::string ws_;
  int fd_ = -1;
};

TEST_F(ScanRecord, AFileScannedCleanIsPassedOverWhileUnchanged) {
  const std::string p = put("A.TXT", "0123456789");
  remember(p);
  EXPECT_TRUE(seen_later(p));
  // Files scanned but not saved (a scan that found something) are not.
  const std::string q = put("B.TXT", "0123456789");
  kit::ScanCache c;
  c.open();
  c.scanned(stat_of(q));
  EXPECT_FALSE(seen_later(q));
}

// A change made once the scan began may come after the scanner read the
// file: never remembered, whatever the clock's grain.
TEST_F(ScanRecord, AFileChangedAfterTheScanBeganIsNotRemembered) {
  const std::string p = put("A.TXT", "0123456789");
  kit::ScanCache c;
  c.open();
  c.done_asking();
  usleep(25000);
  std::ofstream(p, std::ios::binary | std::ios::app) << "more";
  c.scanned(stat_of(p));
  usleep(25000);  // the scan ends ticks later
  c.save();
  EXPECT_FALSE(seen_later(p));
}

// Each change keeps what an archive can set (size, last-write time) and
// leaves the file to be scanned again.
TEST_F(ScanRecord, EveryChangeIsSeenWhateverTheArchiveSets) {
  struct Case {
    const char* what;
    std::function<void(const std::string& p)> change;
  } cases[] = {
      {"same size rewritten, last-write time put back",
       [](const std::string& p) {
         struct stat before {};
         lstat(p.c_str(), &before);
         std::ofstream(p, std::ios::binary | std::ios::trunc) << "X123456789";
         const struct timespec t[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
       }},
      {"replaced by a new file of that size and time",
       [](const std::string& p) {
         struct stat before {};
         lstat(p.c_str(), &before);
         unlink(p.c_str());
         std::ofstream(p, std::ios::binary) << "EVIL.EVIL.";
         const struct timespec t[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
       }},
      {"attributes changed", [](const std::string& p) { chmod(p.c_str(), 0400); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = put("F" + std::to_string(n++) + ".TXT", "0123456789");
    remember(p);
    ASSERT_TRUE(seen_later(p)) << c.what;
    c.change(p);
    EXPECT_FALSE(seen_later(p)) << c.what;
  }
}

TEST_F(ScanRecord, NoRecordOfOursMeansNothingRemembered) {
  const std::string p = put("A.TXT", "abc");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"no variable", [] { unsetenv(host::kScanRecordVar); }},
      {"a number that is no descriptor", [] { setenv(host::kScanRecordVar, "999:1", 1); }},
      {"another inode",
       [&] { setenv(host::kScanRecordVar, (std::to_string(fd_) + ":1").c_str(), 1); }},
      {"a named file", [&] { name(open(put("NAMED", "").c_str(), O_RDWR)); }},
      {"another file's bytes",
       [&] {
         int fd = open(ws_.c_str(), O_TMPFILE | O_RDWR, 0600);
         std::string junk(100, 'x');
         ASSERT_EQ(write(fd, junk.data(), junk.size()), 100);
         name(fd);
       }},
  };
  for (const Case& c : cases) {
    c.make();
    kit::ScanCache cache;
    cache.open();
    EXPECT_FALSE(cache.in_use()) << c.what;
  }
}

TEST_F(ScanRecord, FilesOnAnotherFileSystemAreNotRemembered) {
  // The record in memory: its change times say nothing of the workspace's.
  int mem = memfd_create("vokrun", 0);
  ASSERT_GE(mem, 3);
  name(mem);
  kit::ScanCache c;
  c.open();
  EXPECT_FALSE(c.in_use());
  close(mem);
}

TEST_F(ScanRecord, ArchivesInsideTheUploadAreCappedForTheWholeRun) {
  setenv("VOK_EXTRACT_ARCHIVES", "3", 1);
  ASSERT_TRUE(host::run_account_begin(false));
  std::filesystem::create_directories(ws_ + "/inttemp.$$$");
  kit::Budget top;
  ASSERT_TRUE(top.open(ws_));  // the upload's own extraction opens the account
  for (int i = 0; i < 3; ++i) {
    kit::Budget inner;  // each a process of its own
    ASSERT_TRUE(inner.open(ws_ + "/inttemp.$$$"));
    EXPECT_EQ(inner.depth(), 1);
    EXPECT_TRUE(inner.count_archive()) << i;
  }
  kit::Budget one_more;
  ASSERT_TRUE(one_more.open(ws_ + "/inttemp.$$$"));
  EXPECT_FALSE(one_more.count_archive());
  EXPECT_NE(one_more.cap_text(kit::Budget::Cap::kArchives).find("VOK_EXTRACT_ARCHIVES, 3"),
            std::string::npos);
  // The count lives in the account, and a refused one is not counted.
  setenv("VOK_EXTRACT_ARCHIVES", "5", 1);
  EXPECT_TRUE(one_more.count_archive());
  EXPECT_TRUE(one_more.count_archive());
  EXPECT_FALSE(one_more.count_archive());
  host::run_account_forget();
}

// A record the tester made: a file with no name, on `dir`'s file system,
// leaving `dir` as empty as it was.
void ExpectUnnamedIn(int fd, const std::string& dir) {
  struct stat st {
  }, w{};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(stat(dir.c_str(), &w), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_dev, w.st_dev);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(ScanRecord, TheTesterMakesItInTheWorkspaceUnnamed) {
  unsetenv(host::kScanRecordVar);
  host::scan_record_open(ws_);
  const char* v = std::getenv(host::kScanRecordVar);
  ASSERT_NE(v, nullptr);
  const int fd = std::atoi(v);
  ExpectUnnamedIn(fd, ws_);
  // Inherited by the tools, kept from what they start.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  kit::ScanCache c;
  c.open();
  EXPECT_TRUE(c.in_use());
  kit::FileRecord::keep_from_children();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(ScanRecord, TheTestedRecordLiesBesideTheUploadAndIsTheTestersOwn) {
  // Whoever started the tester may hand it a record of the same form.
  setenv(host::kTestedRecordVar, "5:5", 1);
  host::tested_record_open(ws_ + "/UP.ZIP");
  const char* v = std::getenv(host::kTestedRecordVar);
  ASSERT_NE(v, nullptr);
  EXPECT_STRNE(v, "5:5");
  const int fd = std::atoi(v);
  ExpectUnnamedIn(fd, ws_);
  kit::FileRecord::keep_from_children();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Where no record can be made, none is named.
  host::tested_record_open(ws_ + "/missing/UP.ZIP");
  EXPECT_EQ(std::getenv(host::kTestedRecordVar), nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the one made before is let go
}

// A rewrite's copy, from before its test to its place under the upload's
// name: kept as tested only when nothing but the rename changed it.
TEST_F(ScanRecord, ARewrittenCopyIsKeptAsTestedOnlyWhenUnchangedSinceItsTest) {
  const int rec = open(ws_.c_str(), O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(rec, 3);
  struct stat rs {};
  fstat(rec, &rs);
  setenv(host::kTestedRecordVar, (std::to_string(rec) + ":" + std::to_string(rs.st_ino)).c_str(),
         1);
  const auto same_size_rewrite = [](const std::string& p) {
    struct stat before {};
    lstat(p.c_str(), &before);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "X";
    const struct timespec t[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  const auto nothing = [](const std::string&) {};
  struct Case {
    const char* what;
    std::function<void(const std::string&copy)> during_test, before_rename;
    bool kept;
  } cases[] = {
      {"unchanged", nothing, nothing, true},
      {"rewritten during its test, last-write time put back", same_size_rewrite, nothing, false},
      {"written after its test", nothing,
       [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "X"; },
       false},
      {"its mode changed during its test", [](const std::string& p) { chmod(p.c_str(), 0400); },
       nothing, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string copy = put("C" + std::to_string(n), "PK-0123456789");
    const std::string upload = ws_ + "/UP" + std::to_string(n++) + ".ZIP";
    {
      kit::TestedCopy tested("ZIP");
      tested.before_test(copy);
      c.during_test(copy);
      tested.passed();
      c.before_rename(copy);
      ASSERT_EQ(rename(copy.c_str(), upload.c_str()), 0);
      tested.replaced();
    }
    EXPECT_EQ(kit::tested_sound_before(upload, "ZIP"), c.kept) << c.what;
    EXPECT_FALSE(kit::tested_sound_before(upload, "ARJ")) << c.what;
  }
  // Not yet in its place: nothing is kept.
  const std::string copy = put("LAST", "PK-0123456789");
  {
    kit::TestedCopy tested("ZIP");
    tested.before_test(copy);
    tested.passed();
  }
  EXPECT_FALSE(kit::tested_sound_before(copy, "ZIP"));
  unsetenv(host::kTestedRecordVar);
  close(rec);
}

}  // namespace

namespace {

// The look's record: a container opened whole is known to a later scan of
// the run by its bytes alone, and only through the record the tester made.
TEST(LookRecord, ContainersOpenedWholeAreKnownByTheirBytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "voklook-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const kit::Digest a = kit::digest_of("one archive"), b = kit::digest_of("another");
  // SHA-256 of "abc", as published.
  const kit::Digest abc = kit::digest_of("abc");
  EXPECT_EQ(abc.b[0], 0xba);
  EXPECT_EQ(abc.b[31], 0xad);
  unsetenv(host::kLookRecordVar);
  {
    kit::LookMemo none;  // no record named: nothing kept, nothing known
    none.open();
    none.add({a});
    kit::LookMemo later;
    later.open();
    EXPECT_FALSE(later.known(a));
  }
  int fd = open(tmpl.c_str(), O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(fd, 3);
  struct stat st {};
  fstat(fd, &st);
  setenv(host::kLookRecordVar, (std::to_string(fd) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  {
    kit::LookMemo m;
    m.open();
    EXPECT_FALSE(m.known(a));
    m.add({a});
  }
  kit::LookMemo later;
  later.open();
  EXPECT_TRUE(later.known(a));
  EXPECT_FALSE(later.known(b));
  // Named with another inode: not ours.
  setenv(host::kLookRecordVar, (std::to_string(fd) + ":" + std::to_string(st.st_ino + 1)).c_str(),
         1);
  kit::LookMemo forged;
  forged.open();
  EXPECT_FALSE(forged.known(a));
  unsetenv(host::kLookRecordVar);
  close(fd);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
