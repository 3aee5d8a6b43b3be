// The run's own directory behind "X:\VOKTEMP.$$$", as the tester and every
// tool it starts see it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "host/workspace.h"
#include "host_test_fixture.h"

namespace host::testing {
namespace {

class RunWorkspace : public TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    workspace_untag();
  }
  void TearDown() override {
    workspace_untag();
    TempDrives::TearDown();
  }
  std::vector<std::string> listed(const std::string& pattern) {
    std::vector<DirEntry> es;
    dos_list(pattern, kAttrAll, &es);
    std::vector<std::string> names;
    for (const DirEntry& e : es) names.push_back(e.name);
    return names;
  }
};

TEST_F(RunWorkspace, TheDosNameReachesTheRunsOwnDirectory) {
  make_dir("d/VOKTEMP.$$$");  // a plain one, left by a run without a tag
  make_file("d/OTHER.TXT");
  workspace_tag();
  const std::string mine = "VOKTEMP.$$$." + workspace_tag_value();
  ASSERT_EQ(dos_mkdir("D:\\VOKTEMP.$$$"), 0);
  EXPECT_TRUE(exists("d/" + mine));
  ASSERT_EQ(dos_chdir("d:\\voktemp.$$$"), 0);
  ASSERT_EQ(dos_mkdir("inttemp.$$$"), 0);
  EXPECT_TRUE(exists("d/" + mine + "/inttemp.$$$"));
  ASSERT_EQ(dos_chdir("inttemp.$$$"), 0);

  std::string cwd, dos;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "D:\\VOKTEMP.$$$\\INTTEMP.$$$");
  ASSERT_TRUE(dos_from_host(at("d/" + mine + "/inttemp.$$$/F.TXT"), &dos));
  EXPECT_EQ(dos, "D:\\VOKTEMP.$$$\\inttemp.$$$\\F.TXT");
  // The root lists this run's directory under the DOS name; the plain one it hides.
  EXPECT_EQ(listed("D:\\*.*"), (std::vector<std::string>{"OTHER.TXT", "VOKTEMP.$$$"}));
  EXPECT_EQ(listed("D:\\VOKTEMP.$$$"), std::vector<std::string>{"VOKTEMP.$$$"});

  // Without the tag the plain directory is the name again.
  ASSERT_EQ(dos_chdir("D:\\"), 0);
  workspace_untag();
  make_file("d/VOKTEMP.$$$/PLAIN.TXT");
  int64_t size = -1;
  EXPECT_EQ(dos_file_size("D:\\VOKTEMP.$$$\\PLAIN.TXT", &size), 0);
  EXPECT_EQ(listed("D:\\VOKTEMP.*").size(), 2u);
}

TEST_F(RunWorkspace, TheTagTravelsInTheEnvironmentInOurFormOnly) {
  workspace_tag();
  const char* v = std::getenv(kWorkspaceTagVar);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), workspace_tag_value());
  EXPECT_EQ(std::string(v).rfind(std::to_string(getpid()) + "-", 0), 0u);

  // A tag from the environment is taken only in the form we make: nothing in
  // it may make the workspace's name a path.
  for (const char* bad : {"../../etc", "1-ab/../..", "-1abc", "12-", "12-ABC", "abc-12", "1-a b"}) {
    workspace_untag();
    setenv(kWorkspaceTagVar, bad, 1);
    EXPECT_EQ(workspace_tag_value(), "") << bad;
    std::string name = "VOKTEMP.$$$";
    workspace_view().to_host(&name);
    EXPECT_EQ(name, "VOKTEMP.$$$") << bad;
  }
  workspace_untag();
  setenv(kWorkspaceTagVar, "42-00ff", 1);
  EXPECT_EQ(workspace_tag_value(), "42-00ff");
}

TEST_F(RunWorkspace, SweepTakesOnlyWhatNoLiveRunOwns) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(getpid());
  for (const std::string& n :
       std::vector<std::string>{"VOKTEMP.$$$." + d + "-0001", "VOKTEMP.$$$." + d + "-0002",
                                "VOKTEMP.$$$." + live + "-0003", std::string("VOKTEMP.$$$.OLD"),
                                std::string("VOKTEMP.$$$")})
    make_dir("d/" + n);
  make_file("d/VOKTEMP.$$$." + d + "-0004");
  int held = open(at("d/VOKTEMP.$$$." + d + "-0002").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  std::vector<std::string> wiped;
  auto record = [&](const std::string& p) { wiped.push_back(p); };
  workspace_sweep('D', record);
  std::sort(wiped.begin(), wiped.end());
  EXPECT_EQ(wiped, (std::vector<std::string>{"D:\\VOKTEMP.$$$", "D:\\VOKTEMP.$$$." + d + "-0001"}));

  // A tagged run leaves the plain name alone: it cannot reach it by name.
  wiped.clear();
  workspace_tag();
  workspace_sweep('D', record);
  EXPECT_EQ(wiped, std::vector<std::string>{"D:\\VOKTEMP.$$$." + d + "-0001"});
  close(held);
}

}  // namespace
}  // namespace host::testing
