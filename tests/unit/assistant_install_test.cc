// The installer's search for the tester, and rewriting its own executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "assistant/installer.h"
#include "host/dos_error.h"
#include "host/file_replace.h"
#include "host_test_fixture.h"

namespace vok::term {
namespace {

class AssistantInstall : public host::testing::TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    if (const char* p = std::getenv("PATH")) old_path_ = p;
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    TempDrives::TearDown();
  }
  std::string old_path_;
};

TEST_F(AssistantInstall, SearchTheCurrentDirectoryThenPath) {
  make_dir("bin1");
  make_dir("bin2/VOKQUO.EXE");  // a directory of that name does not count
  make_dir("bin3");
  make_file("bin3/vokquo.exe");
  setenv("PATH", (at("bin1") + "::" + at("bin2") + ":" + at("bin3") + "/").c_str(), 1);
  EXPECT_EQ(search_file("VOKQUO.EXE"), at("bin3") + "/VOKQUO.EXE");
  make_file("c/VOKQUO.EXE");
  EXPECT_EQ(search_file("VOKQUO.EXE"), "VOKQUO.EXE");  // the current directory comes first
  EXPECT_EQ(search_file("C:\\VOKQUO.EXE"), "C:\\VOKQUO.EXE");
  EXPECT_EQ(search_file("C:\\NONE\\VOKQUO.EXE"), "");
  EXPECT_EQ(search_file("*.EXE"), "");  // a pattern names no file
  EXPECT_EQ(search_file(""), "");
}

TEST_F(AssistantInstall, RewriteKeepsModeAndLeavesNothingBehind) {
  make_file("c/VOKTERM.EXE", "0123456789");
  const std::string host = at("c/VOKTERM.EXE");
  ASSERT_EQ(chmod(host.c_str(), 0751), 0);
  uint16_t r = host::dos_rewrite_file("C:\\VOKTERM.EXE", [](std::string* c) -> uint16_t {
    c->replace(2, 3, "abc");
    return 0;
  });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(slurp(host), "01abc56789");
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("c")), {}), 1);

  // A refusal from the edit, and a read-only file, leave it as it was.
  EXPECT_EQ(host::dos_rewrite_file("C:\\VOKTERM.EXE",
                                   [](std::string* c) -> uint16_t {
                                     c->clear();
                                     return host::kDosAccessDenied;
                                   }),
            host::kDosAccessDenied);
  ASSERT_EQ(chmod(host.c_str(), 0555), 0);
  EXPECT_EQ(host::dos_rewrite_file("C:\\VOKTERM.EXE", [](std::string*) -> uint16_t { return 0; }),
            host::kDosAccessDenied);
  EXPECT_EQ(slurp(host), "01abc56789");
  EXPECT_EQ(host::dos_rewrite_file("C:\\MISSING.EXE", [](std::string*) -> uint16_t { return 0; }),
            host::kDosFileNotFound);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("c")), {}), 1);
}

}  // namespace
}  // namespace vok::term
