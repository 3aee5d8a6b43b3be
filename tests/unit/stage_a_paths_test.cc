#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tester/rejection.h"
#include "tester/workspace.h"

namespace vok {
namespace {

TEST(RejectTargets, Table) {
  struct Case {
    const char *upload, *sysop, *ext;
    const char *first, *second, *in_place, *new_name;
    bool same;
  } cases[] = {
      {"C:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "C:\\UP\\TEST.VOK", "TEST.VOK", true},
      {"C:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VIR", "C:\\SYSOP\\TEST.VIR", "C:\\SYSOP\\TEST.VIR",
       "C:\\UP\\TEST.VIR", "TEST.VIR", true},
      {"c:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "c:\\UP\\TEST.VOK", "TEST.VOK", true},  // the upload's letter is upper-cased
      {"C:\\UP\\TEST.ZIP", "c:\\SYSOP", ".VOK", "c:\\SYSOP\\TEST.ZIP", "c:\\SYSOP\\TEST.VOK",
       "C:\\UP\\TEST.VOK", "TEST.VOK", false},  // SYSOPDIR's is not
      {"D:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "D:\\UP\\TEST.VOK", "TEST.VOK", false},
      {"C:\\UP\\README", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\README", "C:\\SYSOP\\README.VOK",
       "C:\\UP\\README.VOK", "README.VOK", true},  // no extension
      {"C:\\UP\\LONGERNAME.ZIPPED", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\LONGERNAME.ZIP",
       "C:\\SYSOP\\LONGERNAME.VOK", "C:\\UP\\LONGERNAME.VOK", "LONGERNAME.VOK",
       true},  // a long host name keeps its whole base name
      {"C:\\UP\\TEST.ZIP", "/srv/sysop", ".VIR", "/srv/sysop/TEST.VIR", "/srv/sysop/TEST.VIR",
       "C:\\UP\\TEST.VIR", "TEST.VIR", true},  // a host path is moved into
      {"D:\\UP\\TEST.ZIP", "/srv/sysop/", ".VOK", "/srv/sysop/TEST.ZIP", "/srv/sysop/TEST.VOK",
       "D:\\UP\\TEST.VOK", "TEST.VOK", true},
      {"C:\\UP\\A.TAR.GZ", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\A.TAR", "C:\\SYSOP\\A.VOK",
       "C:\\UP\\A.VOK", "A.VOK", true},  // the extension starts at the first "."
      {"C:\\UP.D\\X.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\X.ZIP", "C:\\SYSOP\\X.VOK",
       "C:\\UP.D\\X.VOK", "X.VOK", true},  // a "." in a directory is not the extension
      {"C:\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "C:\\TEST.VOK", "TEST.VOK", true},
  };
  for (const Case& c : cases) {
    RejectTargets t = reject_targets(c.upload, c.sysop, c.ext);
    EXPECT_EQ(t.first, c.first) << c.upload;
    EXPECT_EQ(t.second, c.second) << c.upload;
    EXPECT_EQ(t.in_place, c.in_place) << c.upload;
    EXPECT_EQ(t.new_name, c.new_name) << c.upload;
    EXPECT_EQ(t.same_drive, c.same) << c.upload << " " << c.sysop;
  }
}

TEST(RejectTargets, LongDirectoryKeptWhole) {
  // Cut to 67, the in-place name would land in another directory.
  std::string dir = "C:\\" + std::string(70, 'D') + "\\";
  UploadParts p = split_upload_path(dir + "F.ZIP");
  EXPECT_EQ(p.dir, dir);
  EXPECT_EQ(p.name, "F");
  EXPECT_EQ(p.ext, ".ZIP");
  EXPECT_EQ(reject_targets(dir + "F.ZIP", "C:\\SYSOP", ".VOK").in_place, dir + "F.VOK");
}

TEST(TempDrives, DriveNumbers) {
  struct Case {
    const char* setting;
    int number;
  } cases[] = {{"C", 3},  {"D", 4},  {"J", 10}, {"B", 0}, {"K", 0},        {"c", 0},
               {" C", 0}, {"C ", 0}, {"CD", 0}, {"", 0},  {"FIRSTTEMP", 0}};
  for (const Case& c : cases) EXPECT_EQ(temp_drive_number(c.setting), c.number) << c.setting;
}

TEST(TempDrives, CandidateChoice) {
  struct Case {
    const char *first, *second, *third;
    std::vector<int64_t> free;  // by drive: C, D, E
    int chosen;
    std::vector<int> asked;
  } cases[] = {
      {"C", "D", "E", {2001, 0, 0}, 0, {3}},
      {"C", "D", "E", {2000, 2001, 0}, 1, {3, 4}},  // exactly twice is not enough
      {"C", "D", "E", {0, 0, 2001}, 2, {3, 4, 5}},
      {"C", "D", "E", {0, 0, 0}, -1, {3, 4, 5}},
      {"C", "C", "D", {0, 5000, 0}, 2, {3, 4}},                 // SECTEMP skipped
      {"C", "D", "C", {0, 0, 0}, -1, {3, 4, 3}},                // C asked twice
      {"C", "SECTEMP", "THIRDTEMP", {0, 5000, 5000}, -1, {3}},  // only C asked
      {"C", "", "K", {0, 5000, 5000}, -1, {3}},
      {"D", "c", "E", {5000, 0, 5000}, 2, {4, 5}},    // "c" is no drive
      {"C", "D", "E", {-1, -1, 2001}, 2, {3, 4, 5}},  // missing drives
      {"K", "D", "E", {0, 5000, 0}, 1, {4}},          // no FIRSTTEMP drive
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    int got = pick_candidate(c.first, c.second, c.third, 2000, [&](int n) {
      asked.push_back(n);
      return n >= 3 && n <= 5 ? c.free[n - 3] : int64_t{-1};
    });
    EXPECT_EQ(got, c.chosen) << c.first << c.second << c.third;
    EXPECT_EQ(asked, c.asked) << c.first << c.second << c.third;
  }
  // Twice a 1.5 GB upload does not wrap in 64 bits.
  const int64_t big = 1'500'000'000;
  EXPECT_EQ(pick_candidate("C", "", "", 2 * big, [](int) { return int64_t{3'000'000'001}; }), 0);
  EXPECT_EQ(pick_candidate("C", "", "", 2 * big, [](int) { return int64_t{3'000'000'000}; }), -1);
}

}  // namespace
}  // namespace vok
