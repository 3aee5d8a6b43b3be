// The one child runner and the one signal guard: starts told from refusals,
// the kill rule, the timeout rule, captured output, limits, the pre-exec
// hook, and signal actions put back as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/child.h"
#include "host/clock.h"
#include "host/signal_guard.h"
#include "tests/unit/host_test_fixture.h"

namespace host {
namespace {

using testing::runs;

// The shell is named by its full path, so no PATH search is needed. What a test does not set
// afterwards keeps the defaults of ChildSpec.
ChildSpec sh(const std::string& script) {
  ChildSpec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

TEST(Child, StartsAreToldFromRefusals) {
  struct Case {
    const char* what;
    ChildSpec spec;
    ChildStart start;
  };
  ChildSpec missing;
  missing.path = "/no/such/program";
  missing.argv = {"program"};
  ChildSpec not_found_in_path;
  not_found_in_path.path = "vok-no-such-tool";
  not_found_in_path.search_path = true;
  not_found_in_path.argv = {"vok-no-such-tool"};
  // The script itself would succeed, so only the directory can make this start fail. The same
  // holds for the hook below.
  ChildSpec bad_dir = sh("exit 0");
  bad_dir.cwd = "/no/such/dir";
  ChildSpec hook_says_no = sh("exit 0");
  hook_says_no.pre_exec = [] { return false; };
  ChildSpec in_path;
  in_path.path = "true";
  in_path.search_path = true;
  in_path.argv = {"true"};
  Case cases[] = {
      {"missing program", missing, ChildStart::kRefused},
      {"not in PATH", not_found_in_path, ChildStart::kRefused},
      {"no such directory", bad_dir, ChildStart::kRefused},
      {"hook refused", hook_says_no, ChildStart::kHookFailed},
      {"found in PATH", in_path, ChildStart::kRunning},
  };
  for (Case& c : cases) {
    Child child;
    EXPECT_EQ(child.start(c.spec), c.start) << c.what;
    EXPECT_EQ(child.running(), c.start == ChildStart::kRunning) << c.what;
    if (child.running()) {
      // Set to the wrong answer first, so the check shows that wait() writes it.
      bool timed_out = true;
      child.wait({}, &timed_out);
      EXPECT_FALSE(timed_out);
      ChildExit e = child.reap();
      EXPECT_TRUE(e.exited && e.code == 0) << c.what;
    }
  }
}

TEST(Child, ExitCodesSignalsAndCapturedOutput) {
  struct Case {
    const char* script;
    bool exited;
    int code, signal;
    const char* out;
  };
  // After a death by signal the code is -1 and the signal is set; after an exit the signal is 0.
  // The null output marks the row whose 100000 bytes are compared apart. That child can finish
  // only if its output is read while it runs.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 7", true, 7, 0, "out\nerr\n"},
      {"kill -INT $$", false, -1, SIGINT, ""},
      {"printf 'no line end'; kill -TERM $$", false, -1, SIGTERM, "no line end"},
      {"head -c 100000 /dev/zero | tr '\\0' x", true, 0, 0, nullptr},  // more than a pipe holds
  };
  for (const Case& c : cases) {
    ChildSpec s = sh(c.script);
    // Both streams go to one text, in the order written: "out" and then "err" in the first row.
    s.out = s.err = ChildSpec::Stream::kCapture;
    Child child;
    ASSERT_EQ(child.start(s), ChildStart::kRunning);
    bool timed_out;
    child.wait({}, &timed_out);
    ChildExit e = child.reap();
    EXPECT_EQ(e.exited, c.exited) << c.script;
    EXPECT_EQ(e.code, c.code) << c.script;
    EXPECT_EQ(e.signal, c.signal) << c.script;
    if (c.out)
      EXPECT_EQ(child.output(), c.out) << c.script;
    else
      EXPECT_EQ(child.output(), std::string(100000, 'x'));
  }
}

TEST(Child, TheKillRuleEndsTheWholeGroupAtItsLimit) {
  char pidfile[] = "/tmp/vokchild-XXXXXX";
  int fd = mkstemp(pidfile);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* what;
    std::string script;
    int signal;
  };
  // Leaves a second process behind the shell and writes down its pid. Each row overwrites the
  // file, so the pid read later belongs to that row.
  const std::string bg = "sleep 1000 & echo $! > " + std::string(pidfile) + "; ";
  const Case cases[] = {
      // Told, it ends by SIGTERM; one that ignores it is killed after its grace.
      {"ends when told", bg + "exec sleep 1000", SIGTERM},
      {"ignores SIGTERM", bg + "trap '' TERM; while :; do sleep 0.05; done", SIGKILL},
      // A stopped one is woken to hear it.
      {"stopped", bg + "kill -STOP $$; exec sleep 1000", SIGTERM},
  };
  for (const Case& c : cases) {
    Child child;
    ASSERT_EQ(child.start(sh(c.script)), ChildStart::kRunning);
    // SIGTERM is due after about 300 ms and SIGKILL 300 ms later. The 10 s allowed below leaves
    // room for a slow machine, yet is far short of the 1000 s sleeps.
    Child::Wait rule;
    rule.limit_ms = 300;
    rule.grace_ms = 300;
    bool timed_out = false;
    const int64_t t0 = monotonic_ms();
    child.wait(rule, &timed_out);
    EXPECT_TRUE(timed_out) << c.what;
    EXPECT_LT(monotonic_ms() - t0, 10000) << c.what;
    const ChildExit e = child.reap();
    EXPECT_EQ(e.signal, c.signal) << c.what;
    std::ifstream in(pidfile);
    pid_t stray = 0;
    in >> stray;
    // Stays 0 if the shell never wrote its file, and then the check below would prove nothing.
    ASSERT_GT(stray, 0) << c.what;
    EXPECT_FALSE(runs(stray)) << c.what << ": what it left running outlived it";
  }
  unlink(pidfile);
}

TEST(Child, TickMayEndItAndAnEarlierEndStands) {
  Child child;
  ASSERT_EQ(child.start(sh("trap '' TERM; while :; do sleep 0.05; done")), ChildStart::kRunning);
  Child::Wait rule;
  rule.tick_ms = 20;
  int ticks = 0;
  // The third tick, at about 60 ms, asks for SIGKILL 100 ms later, and the script ignores SIGTERM
  // until then. The fourth tick falls in between; if its grace replaced the first, the test would
  // last 100 s. No limit is set, so this end is not a timeout.
  rule.tick = [&ticks](Child& c) {
    if (++ticks == 3) c.end(100);
    if (ticks == 4) c.end(100000);  // later: the first end's SIGKILL stands
  };
  bool timed_out = true;
  child.wait(rule, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(child.reap().signal, SIGKILL);
}

TEST(Child, LimitsAndStandardStreams) {
  // A file past RLIMIT_FSIZE is not written (SIGXFSZ, and no core).
  char dir[] = "/tmp/vokchild-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ChildSpec big = sh("head -c 100000 /dev/zero > big");
  big.cwd = dir;
  big.file_size_limit = 4096;
  Child c1;
  ASSERT_EQ(c1.start(big), ChildStart::kRunning);
  bool timed_out;
  c1.wait({}, &timed_out);
  ChildExit e = c1.reap();
  // The signal may hit head and not the shell, which then exits with a non-zero code. So only a
  // clean exit is ruled out, not one form of failure named.
  EXPECT_FALSE(e.exited && e.code == 0);
  // Opened at its end, so that tellg() gives the size.
  std::ifstream in(std::string(dir) + "/big", std::ios::binary | std::ios::ate);
  EXPECT_LE(static_cast<int64_t>(in.tellg()), 4096);
  unlink((std::string(dir) + "/big").c_str());
  rmdir(dir);
  // Quiet: nothing to read, nothing shown; stdin from a file.
  ChildSpec quiet = sh("read x; test -z \"$x\" && echo shown");
  quiet.quiet = true;
  Child c2;
  ASSERT_EQ(c2.start(quiet), ChildStart::kRunning);
  c2.wait({}, &timed_out);
  EXPECT_TRUE(c2.reap().exited);
  ChildSpec fed = sh("read x; echo \"[$x]\"");
  fed.stdin_path = "/etc/hostname";
  fed.out = ChildSpec::Stream::kCapture;
  Child c3;
  ASSERT_EQ(c3.start(fed), ChildStart::kRunning);
  c3.wait({}, &timed_out);
  c3.reap();
  std::ifstream host_name("/etc/hostname");
  std::string first;
  std::getline(host_name, first);
  EXPECT_EQ(c3.output(), "[" + first + "]\n");
  // A FIFO that no one writes to: the start does not wait for a writer (the
  // parent waits on the start, deaf to all but SIGKILL), and the child reads
  // it at its end. Tried from a helper, so that a start that waits fails.
  char fifo_dir[] = "/tmp/vokchild-XXXXXX";
  ASSERT_NE(mkdtemp(fifo_dir), nullptr);
  const std::string fifo = std::string(fifo_dir) + "/in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t helper = fork();
  if (helper == 0) {
    ChildSpec unfed = sh("read x; echo \"[$x]\"");
    unfed.stdin_path = fifo;
    unfed.out = ChildSpec::Stream::kCapture;
    Child c4;
    bool late = false;
    // The helper answers by exit code: 2 for a failed start, 1 for wrong output, 0 for success.
    // _exit keeps it from running the test program's own exit work a second time.
    if (c4.start(unfed) != ChildStart::kRunning) _exit(2);
    c4.wait({}, &late);
    c4.reap();
    _exit(c4.output() == "[]\n" ? 0 : 1);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  const int64_t give_up = monotonic_ms() + 10000;
  while (waitpid(helper, &status, WNOHANG) == 0 && monotonic_ms() < give_up) usleep(10000);
  // If the loop already reaped the helper, its pid is gone, kill() fails and the status from the
  // loop is judged below. If it ended just after the loop, this waitpid collects it and also leads
  // there. Only a helper still running gives 0 and is killed.
  if (kill(helper, 0) == 0 && waitpid(helper, &status, WNOHANG) == 0) {
    kill(helper, SIGKILL);
    waitpid(helper, &status, 0);
    ADD_FAILURE() << "the start waited for a writer";
  } else {
    // A failure prints the raw wait status, in which exit code 1 shows as 256 and 2 as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  unlink(fifo.c_str());
  rmdir(fifo_dir);
}

TEST(Child, AChildStillRunningGoesWithItsOwner) {
  pid_t pid;
  {
    Child child;
    ASSERT_EQ(child.start(sh("exec sleep 1000")), ChildStart::kRunning);
    pid = child.pid();
    // Signal 0 only asks whether the process exists. Without this, the check after the block could
    // pass for a child that never ran.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  EXPECT_FALSE(runs(pid));
}

TEST(Child, WaitAnyWakesForTheFirstToEnd) {
  Child slow, quick;
  ASSERT_EQ(slow.start(sh("exec sleep 1000")), ChildStart::kRunning);
  ASSERT_EQ(quick.start(sh("exit 3")), ChildStart::kRunning);
  // wait_any may return before quick has ended, so the loop asks again. Its 5000 ms is longer than
  // the 4000 allowed below, so a call that slept through the end would fail the test.
  const int64_t t0 = monotonic_ms();
  while (!quick.ended()) wait_any({&slow, &quick}, 5000);
  EXPECT_LT(monotonic_ms() - t0, 4000);
  EXPECT_FALSE(slow.ended());
  EXPECT_EQ(quick.reap().code, 3);
  // The kill rule runs through wait_any too.
  slow.end(50);
  while (!slow.ended()) wait_any({&slow}, 1000);
  EXPECT_EQ(slow.reap().signal, SIGTERM);
}

TEST(Child, TimeoutRule) {
  struct Case {
    const char* value;
    int want;
  };
  // A value out of range gives the default and is not cut to the nearest limit: 604800 is taken,
  // 604801 gives 30. Digits followed by letters are refused whole, so 12abc is not read as 12.
  const Case cases[] = {
      {nullptr, 30}, {"", 30},   {"5", 5},        {"604800", 604800},  {"604801", 30},
      {"0", 30},     {"-5", 30}, {"2147484", 30}, {"99999999999", 30}, {"12abc", 30},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("VOK_TEST_LIMIT", c.value, 1);
    else
      unsetenv("VOK_TEST_LIMIT");
    EXPECT_EQ(limit_seconds("VOK_TEST_LIMIT", 30), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("VOK_TEST_LIMIT");
}

// Written inside a signal handler, which may portably store only to a type such as this.
volatile sig_atomic_t g_seen = 0;
void note(int sig) {
  g_seen = sig;
}
// Does nothing; it is there as a handler whose address differs from that of note.
void other(int) {}

// With no new action given, sigaction only reports the present one. SIG_IGN and SIG_DFL come back
// as values too, so they can be compared like handlers.
void (*handler_of(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalGuard, PutsBackWhatItReplaced) {
  struct sigaction was_usr1 {
  }, was_usr2{};
  sigaction(SIGUSR1, nullptr, &was_usr1);
  sigaction(SIGUSR2, nullptr, &was_usr2);
  // One signal handled and one ignored, neither at its default: the three rules then differ in
  // which of them they take, and kDefaultOnly takes none.
  signal(SIGUSR1, other);
  signal(SIGUSR2, SIG_IGN);
  struct Case {
    SignalGuard::Over over;
    bool takes_handled, takes_ignored;
  };
  const Case cases[] = {
      {SignalGuard::Over::kAll, true, true},
      {SignalGuard::Over::kNotIgnored, true, false},
      {SignalGuard::Over::kDefaultOnly, false, false},
  };
  for (const Case& c : cases) {
    {
      SignalGuard g({SIGUSR1, SIGUSR2}, note, c.over);
      EXPECT_EQ(handler_of(SIGUSR1) == note, c.takes_handled);
      EXPECT_EQ(handler_of(SIGUSR2) == note, c.takes_ignored);
      EXPECT_EQ(g.previous_handler(SIGUSR1), c.takes_handled ? other : nullptr);
      EXPECT_EQ(g.previous_handler(SIGUSR2), nullptr);  // SIG_IGN is no handler
      if (c.takes_handled) {
        g_seen = 0;
        // raise() returns after the handler has run, so g_seen can be read at once. The reset
        // before it makes each round prove itself.
        raise(SIGUSR1);
        EXPECT_EQ(g_seen, SIGUSR1);
      }
    }
    EXPECT_EQ(handler_of(SIGUSR1), other);
    EXPECT_EQ(handler_of(SIGUSR2), SIG_IGN);
  }
  // Nested guards come off in turn.
  {
    SignalGuard outer({SIGUSR1}, note, SignalGuard::Over::kAll);
    {
      SignalGuard inner({SIGUSR1}, other, SignalGuard::Over::kAll);
      EXPECT_EQ(inner.previous_handler(SIGUSR1), note);
    }
    EXPECT_EQ(handler_of(SIGUSR1), note);
  }
  EXPECT_EQ(handler_of(SIGUSR1), other);
  // Puts back the actions saved at the start, so that later tests in this process do not inherit
  // these handlers.
  sigaction(SIGUSR1, &was_usr1, nullptr);
  sigaction(SIGUSR2, &was_usr2, nullptr);
}

TEST(SignalGuard, EndBySignalEndsAsTheDefaultWould) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Each signal needs a process of its own, because a right result ends it.
    pid_t pid = fork();
    if (pid == 0) {
      SignalGuard g(
          {sig}, [](int s) { end_by_signal(s); }, SignalGuard::Over::kAll);
      raise(sig);
      // Reached only if the handler returns; the parent then sees a normal exit and the check
      // fails.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
  }
}

}  // namespace
}  // namespace host
