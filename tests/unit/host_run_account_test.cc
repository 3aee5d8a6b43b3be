// The run's extraction account: one record its processes share, and a
// stray name in the environment never taken for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/run_account.h"

namespace host {
namespace {

class RunAccountTest : public ::testing::Test {
 protected:
  void TearDown() override { run_account_forget(); }
};

std::string read_record() {
  std::string out;
  EXPECT_TRUE(run_account_change([&](std::string* r) { out = *r; }));
  return out;
}

TEST_F(RunAccountTest, ChildrenShareOneRecord) {
  ASSERT_TRUE(run_account_begin(true));
  ASSERT_NE(std::getenv("VOK_RUN_ACCOUNT"), nullptr);
  EXPECT_EQ(read_record(), "");
  // Children charge it one after another, each adding to what is there.
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = run_account_change([](std::string* r) { *r += "x"; });
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_record(), "xxxx");
  // A fresh run starts from nothing.
  ASSERT_TRUE(run_account_begin(true));
  EXPECT_EQ(read_record(), "");
  run_account_forget();
  EXPECT_FALSE(run_account_held());
  EXPECT_EQ(std::getenv("VOK_RUN_ACCOUNT"), nullptr);
  EXPECT_FALSE(run_account_change([](std::string* r) { *r = "y"; }));
}

TEST_F(RunAccountTest, OneOfItsOwnIsNotNamedToChildren) {
  ASSERT_TRUE(run_account_begin(false));
  EXPECT_TRUE(run_account_held());
  EXPECT_EQ(std::getenv("VOK_RUN_ACCOUNT"), nullptr);
  EXPECT_TRUE(run_account_change([](std::string* r) { *r = "1 M 10 2 1"; }));
  EXPECT_EQ(read_record(), "1 M 10 2 1");
}

TEST_F(RunAccountTest, AStrayNameIsNoAccount) {
  // An ordinary open file, a closed descriptor, the wrong inode, junk.
  char path[] = "/tmp/vokacct-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  struct stat st;
  ASSERT_EQ(fstat(file, &st), 0);
  char linked[] = "/tmp/vokacct-XXXXXX";
  int kept = mkstemp(linked);
  ASSERT_GE(kept, 0);
  struct stat kst;
  ASSERT_EQ(fstat(kept, &kst), 0);
  const std::string values[] = {
      std::to_string(kept) + ":" + std::to_string(kst.st_ino),     // a file with a name
      std::to_string(file) + ":" + std::to_string(st.st_ino + 1),  // another inode
      "250:1",                                                     // nothing open there
      "1:" + std::to_string(st.st_ino),                            // a standard descriptor
      std::to_string(file) + ":" + std::to_string(st.st_ino) + "x",
      "",
  };
  char buf[8];
  for (const std::string& v : values) {
    run_account_forget();
    setenv("VOK_RUN_ACCOUNT", v.c_str(), 1);
    EXPECT_FALSE(run_account_held()) << v;
    EXPECT_FALSE(run_account_change([](std::string* r) { *r = "y"; })) << v;
  }
  // One made as a run makes it, and named right, is taken.
  int memfd = memfd_create("vokrun", 0);
  ASSERT_GE(memfd, 3);
  ASSERT_EQ(fstat(memfd, &st), 0);
  setenv("VOK_RUN_ACCOUNT", (std::to_string(memfd) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  EXPECT_TRUE(run_account_held());
  EXPECT_TRUE(run_account_change([](std::string* r) { *r = "y"; }));
  EXPECT_EQ(pread(memfd, buf, sizeof buf, 0), 1);
  // Forgotten, it is no longer handed to children.
  run_account_forget();
  EXPECT_TRUE(fcntl(memfd, F_GETFD) & FD_CLOEXEC);
  close(memfd);
  EXPECT_EQ(pread(kept, buf, sizeof buf, 0), 0);  // never written
  close(file);
  close(kept);
  unlink(linked);
}

}  // namespace
}  // namespace host
