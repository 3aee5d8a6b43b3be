#include <gtest/gtest.h>

#include <string>

#include "host/dos_fs.h"
#include "host_test_fixture.h"
#include "tester/stages.h"

namespace vok {
namespace {

class WipeTree : public host::testing::TempDrives {
 protected:
  std::string cwd() {
    std::string p;
    host::dos_get_cwd(0, &p);
    return p;
  }
  // D:\WS with a bit of everything below it.
  void make_tree() {
    make_dir("d/WS/SUB/DEEP/DEEPER");
    make_file("d/WS/PLAIN.TXT");
    make_file("d/WS/a long host name.with.dots");
    make_file("d/WS/RO.TXT");
    make_file("d/WS/SUB/HS.TXT");
    make_file("d/WS/SUB/DEEP/DEEPER/ALL.TXT");
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\RO.TXT", host::kAttrReadOnly), 0);
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\SUB\\HS.TXT", host::kAttrHidden | host::kAttrSystem), 0);
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\SUB\\DEEP\\DEEPER\\ALL.TXT", 0x07), 0);
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\SUB", 0x17), 0);  // a read-only, hidden, system directory
    make_dir("outside/inner");
    make_file("outside/KEEP.TXT", "keep");
    make_file("outside/inner/ALSO.TXT", "also");
    make_link(at("outside"), "d/WS/LINKDIR");
    make_link(at("outside/KEEP.TXT"), "d/WS/SUB/LINK.TXT");
    // Names beginning with "." are names like any other on the host.
    make_dir("d/WS/.D/.E");
    make_file("d/WS/.D/.E/.X");
    make_file("d/WS/...");
    make_file("d/WS/.HIDDEN");
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\.D\\.E\\.X", host::kAttrReadOnly | host::kAttrHidden), 0);
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\.HIDDEN", host::kAttrHidden), 0);
    ASSERT_EQ(host::dos_set_attr("D:\\WS\\.D", 0x13), 0);
  }
  void expect_outside_intact() {
    EXPECT_EQ(slurp(at("outside/KEEP.TXT")), "keep");
    EXPECT_EQ(slurp(at("outside/inner/ALSO.TXT")), "also");
  }
};

TEST_F(WipeTree, FromInsideTheTreeEndsInItsParent) {
  for (const char* start : {"D:\\WS", "D:\\WS\\SUB\\DEEP"}) {
    SCOPED_TRACE(start);
    make_tree();
    ASSERT_EQ(host::dos_chdir(start), 0);
    wipe_tree("D:\\WS", false, host::kAttrAll);
    EXPECT_FALSE(exists("d/WS"));
    EXPECT_EQ(cwd(), "D:\\");
    expect_outside_intact();
  }
}

TEST_F(WipeTree, FromAnotherDriveComesBack) {
  make_tree();
  make_dir("c/BBS");
  ASSERT_EQ(host::dos_chdir("C:\\BBS"), 0);
  wipe_tree("D:\\WS", false, host::kAttrAll);
  // D:\WS stays current on drive D, so only its contents go.
  std::vector<host::DirEntry> left;
  host::dos_list("D:\\WS\\*.*", host::kAttrAll, &left);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, ".");
  EXPECT_EQ(left[1].name, "..");
  EXPECT_EQ(cwd(), "C:\\BBS");
  expect_outside_intact();
}

TEST_F(WipeTree, NamingEachFileSkipsOnlyTheDirectoryEntries) {
  // With the report flag the bulk delete is left out and every file goes one
  // by one, named on the console.
  make_tree();
  ASSERT_EQ(host::dos_chdir("D:\\"), 0);
  wipe_tree("D:\\WS", true, host::kAttrAll);
  EXPECT_FALSE(exists("d/WS"));
  expect_outside_intact();
}

TEST_F(WipeTree, PathThatCannotBeEnteredWipesNothing) {
  make_dir("d/HERE");
  make_file("d/HERE/A.TXT");
  make_file("d/HERE/WS");  // a plain file where the directory should be
  ASSERT_EQ(host::dos_chdir("D:\\HERE"), 0);
  for (const char* path : {"D:\\HERE\\WS", "D:\\MISSING", "WS", "Q:\\WS", ""}) {
    wipe_tree(path, false, host::kAttrAll);
    EXPECT_TRUE(exists("d/HERE/A.TXT")) << path;
    EXPECT_TRUE(exists("d/HERE/WS")) << path;
    EXPECT_EQ(cwd(), "D:\\HERE") << path;
  }
}

TEST_F(WipeTree, OnlyAWholeComponentCountsAsInside) {
  // "D:\VOK" is not a parent of "D:\VOKTEMP.$$$": the wipe comes back to it.
  make_dir("d/VOK/X");
  make_dir("d/VOKTEMP.$$$");
  make_file("d/VOKTEMP.$$$/MINE.TXT");
  ASSERT_EQ(host::dos_chdir("D:\\VOKTEMP.$$$"), 0);
  wipe_tree("D:\\VOK", false, host::kAttrAll);
  EXPECT_FALSE(exists("d/VOK"));
  EXPECT_EQ(cwd(), "D:\\VOKTEMP.$$$");
  EXPECT_TRUE(exists("d/VOKTEMP.$$$/MINE.TXT"));
}

}  // namespace
}  // namespace vok
