// The one lock, the private directories it guards, and the sweeps that
// remove abandoned ones without following a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <ctime>

#include "host/dir_lock.h"
#include "host/rewrites.h"
#include "host_test_fixture.h"

namespace host::testing {
namespace {

using LockTest = TempDrives;

// Sets the access and modification times 660 seconds back. Adding an entry to a directory
// refreshes its modification time, so call it after the files inside have been made.
void make_old(const std::string& path) {
  struct utimbuf t = {time(nullptr) - 660, time(nullptr) - 660};
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

// Holds `path` in a child process until the returned descriptor is closed.
pid_t hold_elsewhere(const std::string& path, int* release) {
  // `go` keeps the child waiting and `ready` carries its one-byte answer. The parent returns only
  // after that byte, so the lock is already taken when the test goes on.
  int go[2];
  int ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The child must drop its own copy of the write end; with it open, the read on `go` would
    // never see end of file and the child would not exit.
    close(go[1]);
    close(ready[0]);
    DirLock l;
    char c = l.hold(path) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Nothing is ever written to `go`. The read returns when the parent closes `*release`, and the
    // lock then ends with the process.
    read(go[0], &c, 1);
    _exit(0);
  }
  close(go[0]);
  // With the parent's write end closed, a child that dies early, or a fork that failed, gives end
  // of file here and so -1 instead of a hang.
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 'y') return -1;
  close(ready[0]);
  *release = go[1];
  return pid;
}

TEST_F(LockTest, HoldTryHoldAndRelease) {
  make_dir("d/WS");
  const std::string ws = at("d/WS");
  int release = -1;
  pid_t other = hold_elsewhere(ws, &release);
  ASSERT_GT(other, 0);
  DirLock mine;
  EXPECT_EQ(mine.try_hold(ws), EWOULDBLOCK);
  EXPECT_FALSE(mine.held());
  close(release);
  // Closing the descriptor only tells the child to leave. Waiting for its exit makes sure the lock
  // is gone before the next try_hold.
  waitpid(other, nullptr, 0);
  EXPECT_EQ(mine.try_hold(ws), 0);
  EXPECT_TRUE(mine.held());
  // Held here, it is held against everyone else too, and a moved lock stays held.
  DirLock moved = std::move(mine);
  // A second DirLock in the same process is refused like one in another process, so two objects
  // cannot both hold one directory.
  DirLock again;
  EXPECT_EQ(again.try_hold(ws), EWOULDBLOCK);
  moved.release();
  EXPECT_EQ(again.hold(ws), 0);
  // A link is never locked through where the caller says so.
  make_link(ws, "d/LINK");
  DirLock via_link;
  // The second argument asks for links to be refused, and the error is then ELOOP. For try_hold_at
  // only some failure is required, not a particular code.
  EXPECT_EQ(via_link.try_hold(at("d/LINK"), true), ELOOP);
  EXPECT_NE(via_link.try_hold_at(AT_FDCWD, at("d/LINK").c_str()), 0);
  EXPECT_EQ(via_link.try_hold(at("d/NONE")), ENOENT);
}

TEST_F(LockTest, PrivateDirectoryAbandonedOnlyOnceItsMakerIsGone) {
  struct Case {
    const char* name;
    bool lock_file, held, old, abandoned;
  };
  // A lock file settles the matter by whether it is held: "live" is old yet kept, "dead" is young
  // yet abandoned. Without a lock file age decides, so of the two nolock cases only the old one is
  // abandoned.
  const Case cases[] = {
      {"live", true, true, true, false},
      {"dead", true, false, false, true},
      {"nolock_young", false, false, false, false},
      {"nolock_old", false, false, true, true},
  };
  // Keeps the locks held until the checks below are done. If the vector grew, it would move its
  // elements, which works because a moved DirLock stays held.
  std::vector<DirLock> live;
  for (const Case& c : cases) {
    const std::string dir = at(std::string("d/") + c.name);
    make_dir(std::string("d/") + c.name);
    if (c.held) {
      live.emplace_back();
      ASSERT_TRUE(hold_private_dir(dir, &live.back()));
    } else if (c.lock_file) {
      make_file(std::string("d/") + c.name + "/lock");
    }
    // Comes last because putting the lock file into the directory would make it young again.
    if (c.old) make_old(dir);
  }
  for (const Case& c : cases)
    EXPECT_EQ(private_dir_abandoned(at(std::string("d/") + c.name)), c.abandoned) << c.name;
  // A link to a dead one is nothing of ours; nor is a file.
  make_link(at("d/dead"), "d/link");
  make_file("d/file");
  // Old enough to pass for abandoned by age, so the refusal below must come from its being a file.
  make_old(at("d/file"));
  EXPECT_FALSE(private_dir_abandoned(at("d/link")));
  EXPECT_FALSE(private_dir_abandoned(at("d/file")));
}

using RewriteTest = TempDrives;

TEST_F(RewriteTest, BeginAndEndLeaveNothingBehind) {
  make_dir("c/UP");
  DirLock lock;
  const std::string dir = begin_rewrite(at("c/UP"), &lock);
  ASSERT_FALSE(dir.empty());
  // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
  // when `dir` begins with the prefix.
  EXPECT_EQ(dir.rfind(at("c/UP/.vokw/w."), 0), 0u) << dir;
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(private_dir_abandoned(dir));
  // A sweep meanwhile leaves the live rewrite alone.
  remove_dead_rewrites(at("c/UP"));
  // `dir` is a full host path, while exists() takes one below base_; the substr drops base_ and
  // the slash after it.
  EXPECT_TRUE(exists(dir.substr(base_.size() + 1)));
  end_rewrite(at("c/UP"), dir, &lock);
  EXPECT_FALSE(lock.held());
  // The test made only c/UP, so ".vokw" came from begin_rewrite and end_rewrite has to take it
  // away along with the private directory.
  EXPECT_FALSE(exists("c/UP/.vokw"));
}

TEST_F(RewriteTest, SweepRemovesOnlyItsOwnAbandonedDirectories) {
  make_dir("c/UP/.vokw");
  struct Entry {
    const char* rel;
    bool lock_file, old, stays;
  };
  // Two places are swept: "w." names inside ".vokw", and ".vokw." plus six characters beside it. A
  // name outside these forms stays however abandoned it looks, as OTHER does with both an unheld
  // lock file and an old time.
  const Entry entries[] = {
      {"c/UP/.vokw/w.dead01", true, false, false},
      {"c/UP/.vokw/w.nolck1", false, true, false},
      {"c/UP/.vokw/w.nolck2", false, false, true},
      {"c/UP/.vokw/OTHER", true, true, true},  // not a name of ours
      {"c/UP/.vokw.abc123", false, true, false},
      {"c/UP/.vokw.abc12", false, true, true},  // not mkdtemp's form
      {"c/UP/KEEP", false, true, true},
  };
  for (const Entry& e : entries) {
    make_dir(e.rel);
    // Gives each directory content, so a removal that handled only empty directories would fail
    // here.
    make_file(std::string(e.rel) + "/A.ZIP");
    if (e.lock_file) make_file(std::string(e.rel) + "/lock");
    if (e.old) make_old(at(e.rel));
  }
  remove_dead_rewrites(at("c/UP"));
  for (const Entry& e : entries) EXPECT_EQ(exists(e.rel), e.stays) << e.rel;
}

TEST_F(RewriteTest, ALinkInPlaceOfTheRewriteDirectoryIsNeverFollowed) {
  // Everything there looks abandoned; none of it is ours to remove.
  for (const char* rel : {"d/ELSEWHERE/w.abcdef", "d/ELSEWHERE/PROJECTS", "d/ELSEWHERE/w.dead"}) {
    make_dir(rel);
    make_file(std::string(rel) + "/WORK.TXT");
    make_old(at(rel));
  }
  // Written after make_old, so "w.dead" is young again and looks abandoned by its unheld lock
  // file, while the other two look so by age.
  make_file("d/ELSEWHERE/w.dead/lock");
  make_dir("c/UP");
  make_link(at("d/ELSEWHERE"), "c/UP/.vokw");
  remove_dead_rewrites(at("c/UP"));
  DirLock lock;
  // An empty string is how begin_rewrite reports failure, and the caller's lock must be left
  // unheld with it.
  EXPECT_EQ(begin_rewrite(at("c/UP"), &lock), "");
  EXPECT_FALSE(lock.held());
  for (const char* rel : {"d/ELSEWHERE/w.abcdef/WORK.TXT", "d/ELSEWHERE/PROJECTS/WORK.TXT",
                          "d/ELSEWHERE/w.dead/WORK.TXT", "c/UP/.vokw"})
    EXPECT_TRUE(exists(rel)) << rel;
  // A link among the rewrites goes nowhere either.
  ASSERT_EQ(unlink(at("c/UP/.vokw").c_str()), 0);
  make_dir("c/UP/.vokw");
  // The link's own name has the swept form and its target has an unheld lock file, so only the
  // refusal to follow links protects WORK.TXT.
  make_link(at("d/ELSEWHERE/w.dead"), "c/UP/.vokw/w.link01");
  remove_dead_rewrites(at("c/UP"));
  EXPECT_TRUE(exists("d/ELSEWHERE/w.dead/WORK.TXT"));
}

TEST_F(RewriteTest, ScanDirectoriesAreSweptByPrefixWithoutFollowingLinks) {
  make_dir("d/T/.vokscan.dead01");
  make_file("d/T/.vokscan.dead01/lock");
  make_dir("d/T/.vokscan.live01");
  DirLock live;
  ASSERT_TRUE(hold_private_dir(at("d/T/.vokscan.live01"), &live));
  make_dir("d/VICTIM");
  // An unheld lock file makes VICTIM look dead to a sweep that went through the link below.
  make_file("d/VICTIM/lock");
  make_file("d/VICTIM/DATA.TXT");
  make_link(at("d/VICTIM"), "d/T/.vokscan.link01");
  // Just as dead as ".vokscan.dead01", but without the prefix, so it must stay.
  make_dir("d/T/other.dead01");
  make_file("d/T/other.dead01/lock");
  remove_abandoned_dirs(at("d/T"), ".vokscan.");
  EXPECT_FALSE(exists("d/T/.vokscan.dead01"));
  EXPECT_TRUE(exists("d/T/.vokscan.live01/lock"));
  EXPECT_TRUE(exists("d/T/.vokscan.link01"));
  EXPECT_TRUE(exists("d/VICTIM/DATA.TXT"));
  EXPECT_TRUE(exists("d/T/other.dead01"));
}

TEST_F(RewriteTest, AnotherUsersDirectoriesAreNotSwept) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  // Left with the test's own user as the counterpart: it is swept, while the old directory given
  // away below is kept.
  make_dir("c/UP/.vokw/w.dead01");
  make_file("c/UP/.vokw/w.dead01/lock");
  make_dir("c/UP/.vokw.abc123");
  make_old(at("c/UP/.vokw.abc123"));
  ASSERT_EQ(chown(at("c/UP/.vokw.abc123").c_str(), 65534, 65534), 0);
  remove_dead_rewrites(at("c/UP"));
  EXPECT_FALSE(exists("c/UP/.vokw/w.dead01"));
  EXPECT_TRUE(exists("c/UP/.vokw.abc123"));
  // A ".vokw" of another user is neither swept nor written to.
  make_dir("c/UP/.vokw/w.dead02");
  make_file("c/UP/.vokw/w.dead02/lock");
  // Only ".vokw" changes hands; "w.dead02" still belongs to the test's user. Its survival shows
  // that the owner of the parent alone stops the sweep.
  ASSERT_EQ(chown(at("c/UP/.vokw").c_str(), 65534, 65534), 0);
  remove_dead_rewrites(at("c/UP"));
  EXPECT_TRUE(exists("c/UP/.vokw/w.dead02"));
  DirLock lock;
  EXPECT_EQ(begin_rewrite(at("c/UP"), &lock), "");
}

TEST_F(RewriteTest, RemoveTreeTakesTheLinkNotItsTarget) {
  make_dir("d/KEEP/SUB");
  make_file("d/KEEP/SUB/A.TXT");
  make_dir("d/GO/SUB");
  ASSERT_EQ(chmod(at("d/GO/SUB").c_str(), 0500), 0);  // read-only: still removed
  make_link(at("d/KEEP"), "d/GO/LINK");
  // One link lies inside the tree and the other is itself the argument of remove_tree; both must
  // go without touching KEEP.
  make_link(at("d/KEEP"), "d/ALINK");
  remove_tree(at("d/GO"));
  remove_tree(at("d/ALINK"));
  EXPECT_FALSE(exists("d/GO"));
  EXPECT_FALSE(exists("d/ALINK"));
  EXPECT_TRUE(exists("d/KEEP/SUB/A.TXT"));
}

}  // namespace
}  // namespace host::testing
