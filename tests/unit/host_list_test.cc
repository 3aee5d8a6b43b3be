// Name-only listings and the wipe's file removal against the find-first
// listing they stand in for.
#include <sys/stat.h>

#include "host/dos_fs.h"
#include "host/dos_list.h"
#include "host/workspace.h"
#include "tests/unit/host_test_fixture.h"

namespace host::testing {
namespace {

class NameListing : public TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    make_dir("d/WS/sub");
    make_dir("d/WS/.D");
    make_dir("d/WS/Ab");
    make_file("d/WS/ab.txt");
    make_file("d/WS/.X");
    make_file("d/WS/...");
    make_file("d/WS/HID.TXT");
    make_file("d/WS/RO.TXT");
    make_file("d/WS/a:b");  // shown as "a_b"
    make_file("d/WS/.D/IN.TXT");
    make_dir("outside");
    make_file("outside/KEEP.TXT", "keep");
    make_link(at("outside"), "d/WS/LDIR");
    make_link(at("outside/KEEP.TXT"), "d/WS/LFILE");
    ASSERT_EQ(dos_set_attr("D:\\WS\\HID.TXT", kAttrHidden | kAttrSystem), 0);
    ASSERT_EQ(dos_set_attr("D:\\WS\\RO.TXT", kAttrReadOnly), 0);
    ASSERT_EQ(dos_set_attr("D:\\WS\\SUB", kAttrDirectory | kAttrReadOnly | kAttrHidden), 0);
  }
};

TEST_F(NameListing, SameNamesOrderAndDirectoryBitsAsFindFirst) {
  // This run's workspace stands in the root under its DOS name, another
  // run's plain one behind it.
  workspace_tag();
  make_dir("d/VOKTEMP.$$$." + workspace_tag_value() + "/.IN");
  make_dir("d/VOKTEMP.$$$");
  make_file("d/VOKTEMP.$$$.A");
  make_file("d/VOKTEMP.$$$." + workspace_tag_value() + "/X.ZIP");
  for (const char* dir : {"D:\\WS", "D:\\WS\\.D", "D:\\", "D:\\VOKTEMP.$$$"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(dos_chdir(dir), 0);
    std::vector<DirEntry> full;
    ASSERT_EQ(dos_list("*.*", kAttrAll, &full), 0);
    std::vector<NameEntry> want;
    for (const DirEntry& e : full) want.push_back({e.name, (e.attr & kAttrDirectory) != 0});
    NameList got;
    ASSERT_EQ(dos_list_here(&got), 0);
    EXPECT_EQ(got.entries(), want);
    EXPECT_EQ(dos_count_here(1000), want.size());
    EXPECT_EQ(dos_count_here(3), std::min<size_t>(3, want.size()));
  }
  workspace_untag();
}

// Which names the host listed as regular files, for recognition to open
// without a look first: never a link, a FIFO or a directory.
TEST_F(NameListing, RegularFilesAreMarkedAsSuch) {
  ASSERT_EQ(mkfifo(at("d/WS/FIFO").c_str(), 0644), 0);
  ASSERT_EQ(dos_chdir("D:\\WS"), 0);
  NameList got;
  ASSERT_EQ(dos_list_here(&got), 0);
  std::vector<std::string> regular;
  for (NameList::Ref r : got)
    if (r.regular) regular.emplace_back(r.name);
  EXPECT_EQ(regular, (std::vector<std::string>{"...", ".X", "ab.txt", "a_b", "HID.TXT", "RO.TXT"}));
}

TEST_F(NameListing, EmptyDirectoryHoldsOnlyTheTwoDirectoryEntries) {
  make_dir("d/EMPTY");
  ASSERT_EQ(dos_chdir("D:\\EMPTY"), 0);
  NameList got;
  ASSERT_EQ(dos_list_here(&got), 0);
  EXPECT_EQ(got.entries(), (std::vector<NameEntry>{{".", true}, {"..", true}}));
  EXPECT_EQ(dos_count_here(3), 2u);
}

TEST_F(NameListing, DeleteFilesTakesEveryFileAndListsTheSubdirectories) {
  ASSERT_EQ(dos_chdir("D:\\WS"), 0);
  std::vector<NameEntry> subdirs;
  ASSERT_EQ(dos_delete_files(&subdirs), 0);
  EXPECT_EQ(subdirs, (std::vector<NameEntry>{{".D", true}, {"Ab", true}, {"sub", true}}));
  NameList left;
  ASSERT_EQ(dos_list_here(&left), 0);
  EXPECT_EQ(left.size(), 5u);                        // ".", ".." and the three directories
  EXPECT_TRUE(exists("d/WS/.D/IN.TXT"));             // one level only
  EXPECT_EQ(slurp(at("outside/KEEP.TXT")), "keep");  // links go as links
  EXPECT_TRUE(exists("outside"));
}

// The packed list keeps find-first's order: names in capitals, then ties
// between names that differ in case only by the host name, whatever their
// lengths or the bytes past ASCII.
TEST(PackedNames, FindFirstOrderAndTies) {
  NameList l;
  ASSERT_TRUE(l.push_back(".", true));
  for (auto [name, host_name] : std::vector<std::pair<const char*, const char*>>{
           {"b", ""}, {"A_B", "A:B"}, {"a", ""}, {"B", ""}, {"A_A", "A?A"}, {"\x82X", ""},
           {"A", ""}, {"AB", ""}, {"ab", ""}, {"Z.TXT", ""}, {"a_b", "a|b"}})
    ASSERT_TRUE(l.push_back(name, false, host_name));
  l.sort_find_first(1);
  std::vector<std::string> got;
  for (NameList::Ref r : l) got.emplace_back(r.name);
  EXPECT_EQ(got, (std::vector<std::string>{".", "A", "a", "AB", "ab", "A_A", "A_B", "a_b", "B",
                                           "b", "Z.TXT", "\x82X"}));
  EXPECT_FALSE(l[0].name.empty());
  EXPECT_TRUE(l[0].directory);
  EXPECT_FALSE(l[1].directory);
}

}  // namespace
}  // namespace host::testing
