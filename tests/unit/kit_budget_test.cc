// The extraction budget of one run, as the kit's extractors use it: one
// account over every extraction of the run, caps fixed at the first, the
// drive's free space on top, and the watch that stops a tool at what is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_test_fixture.h"
#include "kit/budget.h"
#include "kit/kit.h"
#include "own_run.h"

namespace {

using host::testing::Checks;
using host::testing::in_own_run;
using kit::Budget;

class BudgetTest : public host::testing::TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    make_dir("d/VOKTEMP.$$$/A/B");
    make_dir("d/VOKTEMP.$$$/INNER");
    ws_ = at("d/VOKTEMP.$$$");
  }
  std::string ws_;
};

TEST_F(BudgetTest, EveryExtractionOfARunDrawsOnOneAccount) {
  EXPECT_EQ(in_own_run([&](Checks& check) {
              setenv("VOK_EXTRACT_MAX", "100000", 1);
              setenv("VOK_EXTRACT_ENTRIES", "50", 1);
              Budget first;
              check(first.open(ws_), "open the workspace");
              check(first.bytes_left() == 100000, "a fresh run has the whole cap");
              check(first.bytes_cap_kind() == Budget::Cap::kExtractMax, "VOK_EXTRACT_MAX caps it");
              check(first.entries_left() == 50, "a fresh run has every entry");
              first.charge(30000, 20);

              // An inner extraction, deeper in the same workspace.
              Budget inner;
              check(inner.open(ws_ + "/INNER"), "open the inner directory");
              check(inner.bytes_left() == 70000, "the inner one has what is left");
              check(inner.entries_left() == 30, "and the entries left");
              inner.charge(20000, 10);

              // A child process of the run (each extraction is a kit process).
              pid_t pid = fork();
              if (pid == 0) {
                Budget b;
                bool ok = b.open(ws_ + "/A") && b.bytes_left() == 50000;
                if (ok) b.charge(40000, 5);
                _exit(ok ? 0 : 1);
              }
              int status = 0;
              waitpid(pid, &status, 0);
              check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child saw what was left");

              Budget last;
              check(last.open(ws_ + "/A/B"), "open A/B");
              check(last.bytes_left() == 10000, "the child's charge counts");
              check(last.entries_left() == 15, "and its entries");
            }),
            "");
}

TEST_F(BudgetTest, ChargesOfExtractionsAtOnceAllCount) {
  EXPECT_EQ(in_own_run([&](Checks& check) {
              setenv("VOK_EXTRACT_MAX", "1000000000", 1);
              setenv("VOK_EXTRACT_ENTRIES", "1000000", 1);
              Budget first;
              check(first.open(ws_), "open");
              first.charge(0, 0);
              std::vector<pid_t> kids;
              for (int k = 0; k < 8; ++k) {
                pid_t pid = fork();
                if (pid == 0) {
                  bool ok = true;
                  for (int i = 0; i < 50; ++i) {
                    Budget b;
                    ok = b.open(ws_ + "/INNER") && ok;
                    b.charge(1000, 1);
                  }
                  _exit(ok ? 0 : 1);
                }
                kids.push_back(pid);
              }
              for (pid_t pid : kids) {
                int status = 0;
                waitpid(pid, &status, 0);
                check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child could not open");
              }
              Budget last;
              check(last.open(ws_), "reopen");
              check(last.bytes_left() == 1000000000 - 8 * 50 * 1000,
                    "every charge counted: " + std::to_string(last.bytes_left()));
              check(last.entries_left() == 1000000 - 8 * 50, "every entry counted");
            }),
            "");
}

TEST_F(BudgetTest, CapsAreFixedAtTheFirstExtraction) {
  EXPECT_EQ(in_own_run([&](Checks& check) {
              setenv("VOK_EXTRACT_MAX", "1000", 1);
              setenv("VOK_EXTRACT_ENTRIES", "10", 1);
              Budget first;
              check(first.open(ws_), "open");
              first.charge(100, 1);
              // A setting changed during the run (another vokhost.conf read by
              // a later kit process) lifts no cap.
              setenv("VOK_EXTRACT_MAX", "1000000000", 1);
              Budget later;
              check(later.open(ws_ + "/A"), "open A");
              check(later.bytes_left() == 900, "the first cap holds");
              check(later.bytes_cap_kind() == Budget::Cap::kExtractMax, "still VOK_EXTRACT_MAX");
              check(
                  later.cap_text(Budget::Cap::kExtractMax).find("1000 bytes") != std::string::npos,
                  "the text names the cap: " + later.cap_text(Budget::Cap::kExtractMax));
            }),
            "");
}

TEST_F(BudgetTest, AnOverdrawnAccountLeavesNothingNeverLess) {
  EXPECT_EQ(in_own_run([&](Checks& check) {
              setenv("VOK_EXTRACT_MAX", "1000", 1);
              setenv("VOK_EXTRACT_ENTRIES", "10", 1);
              Budget b;
              check(b.open(ws_), "open");
              b.charge(5000, 25);  // a tool that wrote past its cap before it was stopped
              Budget next;
              check(next.open(ws_), "reopen");
              check(next.bytes_left() == 0, "no bytes left: " + std::to_string(next.bytes_left()));
              check(next.entries_left() == 0, "no entries left");
            }),
            "");
}

TEST_F(BudgetTest, TheScratchDrivesFreeSpaceCapsToo) {
  EXPECT_EQ(in_own_run([&](Checks& check) {
              // A cap above the drive's free space: the free space, less a
              // reserve, is the cap.
              setenv("VOK_EXTRACT_MAX", "4000000000000", 1);
              setenv("VOK_FREE_D", "1000000", 1);
              Budget b;
              check(b.open(ws_), "open");
              check(b.bytes_cap_kind() == Budget::Cap::kFreeSpace, "free space is the cap");
              check(b.bytes_left() > 0 && b.bytes_left() < 1000000,
                    "less than the free space: " + std::to_string(b.bytes_left()));
              check(b.cap_text(Budget::Cap::kFreeSpace).find("free space") != std::string::npos,
                    "the text says free space");
            }),
            "");
  EXPECT_EQ(in_own_run([&](Checks& check) {
              // The drive filled after the first extraction: what is free now
              // caps the next one.
              setenv("VOK_EXTRACT_MAX", "500000", 1);
              setenv("VOK_FREE_D", "100000000", 1);
              Budget first;
              check(first.open(ws_), "open");
              check(first.bytes_cap_kind() == Budget::Cap::kExtractMax, "VOK_EXTRACT_MAX first");
              first.charge(1000, 1);
              setenv("VOK_FREE_D", "100000", 1);
              Budget next;
              check(next.open(ws_ + "/A"), "open A");
              check(next.bytes_left() < 100000,
                    "what is free now: " + std::to_string(next.bytes_left()));
              check(next.bytes_cap_kind() == Budget::Cap::kFreeSpace, "and it says so");
            }),
            "");
}

TEST_F(BudgetTest, DepthCountsFromTheWorkspace) {
  struct Case {
    const char* below;
    int depth;
  } cases[] = {{"", 0}, {"/INNER", 1}, {"/A/B", 2}};
  for (const char* named : {"", "set"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(in_own_run([&](Checks& check) {
                  // The workspace as the tester names it, or found on the drive.
                  if (*named) setenv("VOK_WORKSPACE", ws_.c_str(), 1);
                  Budget b;
                  check(b.open(ws_ + c.below), "open");
                  check(b.depth() == c.depth, "depth " + std::to_string(b.depth()));
                }),
                "")
          << c.below << (*named ? " (VOK_WORKSPACE)" : "");
    }
  }
}

TEST_F(BudgetTest, TreeMeasureCountsEveryNameAndFollowsNoLink) {
  make_dir("d/T/SUB/DEEPER");
  make_file("d/T/A.TXT", std::string(1000, 'a'));
  make_file("d/T/SUB/B.TXT", std::string(234, 'b'));
  make_file("d/BIG.BIN", std::string(100000, 'x'));
  make_link(at("d/BIG.BIN"), "d/T/SUB/BIG.LNK");
  make_link(at("d/T"), "d/T/SUB/DEEPER/LOOP");  // a walk that followed it would never end
  make_link("nowhere", "d/T/DANGLING");
  int fd = open(at("d/T").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  kit::TreeTotals t = kit::measure_tree(fd, 0);
  close(fd);
  EXPECT_EQ(t.bytes, 1234);
  // A.TXT SUB DANGLING, SUB/B.TXT SUB/DEEPER SUB/BIG.LNK, SUB/DEEPER/LOOP
  EXPECT_EQ(t.entries, 7);
}

// /proc has no such process: the watch cannot read what the tool wrote and
// falls back to walking the tree now and then.
constexpr int kNoSuchPid = INT_MAX;

bool stops_within(kit::WriteWatch& w, int pid, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!w(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(BudgetTest, WatchStopsAToolThatWritesPastTheBytesLeft) {
  make_dir("d/W");
  make_file("d/W/OLD.BIN", std::string(3 << 20, 'o'));  // there before: not charged
  int fd = open(at("d/W").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  kit::WriteWatch w(fd, 1 << 20, 1000);
  EXPECT_EQ(w.base().bytes, 3 << 20);
  // This process is the tool: its own write count is what the watch reads.
  make_file("d/W/NEW.BIN", std::string(512 << 10, 'n'));
  EXPECT_TRUE(w(getpid()));
  EXPECT_FALSE(stops_within(w, kNoSuchPid, 1)) << "stopped with half the bytes left";
  make_file("d/W/MORE.BIN", std::string(600 << 10, 'm'));
  EXPECT_FALSE(w(getpid()));
  EXPECT_EQ(w.met(), Budget::Cap::kExtractMax);
  close(fd);
}

TEST_F(BudgetTest, WatchStopsAToolThatMakesMoreEntriesThanLeft) {
  make_dir("d/E");
  for (int i = 0; i < 4; ++i) make_file("d/E/OLD" + std::to_string(i));
  int fd = open(at("d/E").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  kit::WriteWatch w(fd, int64_t{1} << 40, 5);
  for (int i = 0; i < 5; ++i) make_file("d/E/NEW" + std::to_string(i), "");
  EXPECT_FALSE(stops_within(w, kNoSuchPid, 1)) << "exactly what was left is allowed";
  make_file("d/E/ONE.MORE", "");
  EXPECT_TRUE(stops_within(w, kNoSuchPid, 10));
  EXPECT_EQ(w.met(), Budget::Cap::kEntries);
  close(fd);
}

}  // namespace
