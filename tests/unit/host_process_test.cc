// The command tail and EXEC: what reaches a child, and what comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>

#include "host/cmdtail.h"
#include "host/dos_fs.h"
#include "host/env_number.h"
#include "host/process.h"
#include "tests/unit/host_test_fixture.h"

namespace host::testing {
namespace {

TEST(CmdTail, CutsAt126) {
  std::string tail(130, 'a');
  EXPECT_EQ(cut_tail(tail), std::string(126, 'a'));
  EXPECT_EQ(cut_tail(" -t X.ZIP"), " -t X.ZIP");
  EXPECT_EQ(cut_tail(""), "");
}

TEST(CmdTail, SplitTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* tail;
    V want;
  } cases[] = {
      {" -t C:\\UP\\X.ZIP", V{"-t", "C:\\UP\\X.ZIP"}},
      {"   a \t b   ", V{"a", "b"}},
      {"", V{}},
      {"  \t ", V{}},
      {" \"C:\\MY FILES\\A B.ZIP\" x", V{"C:\\MY FILES\\A B.ZIP", "x"}},
      {" \"say \"\"hi\"\"\"", V{"say \"hi\""}},  // "" inside quotes is one quote
      {" \"\" x", V{"", "x"}},                   // an empty quoted argument stays
      {" ab\"c d\"e", V{"abc de"}},              // quotes group inside a word
      {" \"open to the end", V{"open to the end"}},
      {" /c copy A B>nul", V{"/c", "copy", "A", "B>nul"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_tail(c.tail), c.want) << c.tail;
}

// Quoting any list of arguments the documented way splits back into that list.
TEST(CmdTail, QuotedArgumentsSplitBack) {
  std::mt19937 rng(1994);
  const std::string alphabet = "ab \t\"x";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(rng() % 5);
    std::string tail;
    for (std::string& a : args) {
      size_t len = rng() % 6;
      for (size_t i = 0; i < len; ++i) a += alphabet[rng() % alphabet.size()];
      tail += " \"";
      for (char c : a) tail += c == '"' ? std::string("\"\"") : std::string(1, c);
      tail += "\"";
    }
    EXPECT_EQ(split_tail(tail), args) << tail;
  }
  // And nothing at all is lost or invented from arbitrary bytes without quotes or blanks.
  for (int round = 0; round < 500; ++round) {
    std::string word;
    for (size_t i = 0, n = 1 + rng() % 10; i < n; ++i) word += static_cast<char>('!' + rng() % 90);
    if (word.find('"') != std::string::npos) continue;
    EXPECT_EQ(split_tail(" " + word + " "), std::vector<std::string>{word});
  }
}

// A cut that ends inside a file name is refused; one between words, inside a
// switch or other text, or that only takes a closing quote, is the DOS cut.
TEST(CmdTail, CutInsideAFileName) {
  const std::string pad(100, 'x');  // one long word of text, no name
  auto at126 = [](std::string head, const std::string& word, const std::string& rest = "") {
    head.resize(126 - 10, ' ');  // the word begins 10 characters before the cut
    return head + word + rest;
  };
  struct Case {
    std::string args;
    bool refused;
  } cases[] = {
      {" -t C:\\UP\\X.ZIP", false},                    // short: nothing is cut
      {" " + std::string(129, 'q'), false},            // text, not a name
      {at126(" -t", "C:\\UP\\ABCDEFGHIJ.ZIP"), true},  // a path
      {at126(" -t", "ABCDEFGHIJKL.ZIP"), true},        // a bare name with extension
      {at126(" -t", "/srv/bbs/up/X.ZIP"), true},       // a host path
      {at126(" -t", "-zC:\\HEADFILE.TXT"), true},      // a name glued to a switch
      {at126(" -t", "/nopause/sub"), true},            // slashes inside: a host path
      {at126(" -t", "/nopausexyz"), false},            // a switch
      {at126(" -t", "C:\\X.ZIP   "), false},           // the cut falls in the blanks after it
      {at126(" -t", "\"C:\\A.ZIP\"", " x"), false},    // only the closing quote is cut
      {at126(" -t", "\"C:\\A B.ZIP\" x"), true},       // a quoted name with a blank
      {at126(" -t", "C:\\UP\\AB.Z", " /a"), false},    // ends just at the cut
      {" " + pad + " C:\\UP\\X.ZIP /a /nomem /nopause", false},  // only switches are lost
  };
  for (const Case& c : cases) EXPECT_EQ(cut_splits_name(c.args), c.refused) << "[" << c.args << "]";
}

class HostExec : public TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    make_dir("c/BIN");
    out_ = at("child.out");
    setenv("VOK_TEST_OUT", out_.c_str(), 1);
    write_script("c/BIN/PROG.SH",
                 "#!/bin/sh\n"
                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                 "  printf 'tail=[%s]\\n' \"$VOK_CMDTAIL\"; printf 'argv0=%s\\n' \"$0\"\n"
                 "  printf 'cwd=%s\\n' \"$(pwd -P)\"; } > \"$VOK_TEST_OUT\"\n"
                 "case \"$1\" in\n"
                 "  exit) exit \"$2\" ;;\n"
                 "  int) kill -INT $$ ;;\n"
                 "  term) kill -TERM $$ ;;\n"
                 "esac\n"
                 "exit 0\n");
  }
  void TearDown() override {
    unsetenv("VOK_TEST_OUT");
    TempDrives::TearDown();
  }
  void write_script(const std::string& rel, const std::string& text) {
    make_file(rel, text);
    ASSERT_EQ(chmod(at(rel).c_str(), 0755), 0);
  }
  std::string out_;
};

TEST_F(HostExec, ExitCodesAndSignals) {
  struct Case {
    const char* tail;
    uint16_t want;
  } cases[] = {
      {"", 0},
      {" exit 3", 3},
      {" exit 255", 255},
      {" exit 256", 0},  // only the low byte survives, as under DOS
      {" int", 0x100 | SIGINT},
      {" term", 0x200 | SIGTERM},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_exec("C:\\BIN\\PROG.SH", c.tail), c.want) << c.tail;
  // Two calls in a row each give their own child's code.
  EXPECT_EQ(dos_exec("C:\\BIN\\PROG.SH", " exit 7"), 7);
  EXPECT_EQ(dos_exec("C:\\BIN\\PROG.SH", " exit 0"), 0);
}

TEST_F(HostExec, RefusedStarts) {
  make_file("c/BIN/PLAIN.EXE", "#!/bin/sh\nexit 0\n");  // not executable
  write_script("c/BIN/BADINT.EXE", "#!/nonexistent/interpreter\n");
  make_link("PROG.SH", "c/BIN/DANGLE.EXE");
  ASSERT_EQ(unlink(at("c/BIN/DANGLE.EXE").c_str()), 0);
  make_link("NOWHERE", "c/BIN/DANGLE.EXE");
  for (const char* p :
       {"C:\\BIN\\MISSING.EXE", "C:\\BIN\\PLAIN.EXE", "C:\\BIN", "", "C:\\BIN\\BADINT.EXE",
        "C:\\BIN\\DANGLE.EXE", "Q:\\X.EXE", "PROG.SH" /* a bare name: current directory only */})
    EXPECT_EQ(dos_exec(p, ""), kStartRefused) << p;
  EXPECT_NE(kStartRefused, 0);
  EXPECT_NE(kStartRefused, 5);
  EXPECT_NE(kStartRefused, 10);
}

TEST_F(HostExec, ChildGetsArgvTailAndCurrentDirectory) {
  make_dir("c/Work");
  ASSERT_EQ(dos_chdir("C:\\WORK"), 0);
  ASSERT_EQ(chdir("/"), 0);  // the host's own cwd does not matter, the DOS one does
  ASSERT_EQ(dos_exec("C:\\bin\\prog.sh", " -t \"A B.ZIP\" x\"\"y"), 0);
  EXPECT_EQ(slurp(out_),
            "3\n[-t]\n[A B.ZIP]\n[xy]\n"
            "tail=[ -t \"A B.ZIP\" x\"\"y]\n"
            "argv0=" +
                at("c/BIN/PROG.SH") +
                "\n"
                "cwd=" +
                at("c/Work") + "\n");

  // A bare name is looked for in the current directory; our own tail never leaks through.
  ASSERT_EQ(dos_chdir("C:\\BIN"), 0);
  setenv("VOK_CMDTAIL", "stale", 1);
  ASSERT_EQ(dos_exec("prog.sh", ""), 0);
  unsetenv("VOK_CMDTAIL");
  EXPECT_EQ(slurp(out_),
            "0\ntail=[]\nargv0=" + at("c/BIN/PROG.SH") + "\ncwd=" + at("c/BIN") + "\n");
}

TEST_F(HostExec, TailIsCutAndSymlinkKeepsItsName) {
  make_link("PROG.SH", "c/BIN/ROLE.EXE");  // like the kit's stand-ins
  std::string tail = " " + std::string(129, 'q');
  ASSERT_EQ(dos_exec("C:\\BIN\\ROLE.EXE", tail), 0);
  EXPECT_EQ(slurp(out_), "1\n[" + std::string(125, 'q') + "]\ntail=[ " + std::string(125, 'q') +
                             "]\nargv0=" + at("c/BIN/ROLE.EXE") + "\ncwd=" + at("c") + "\n");
  // A host path works too.
  ASSERT_EQ(dos_exec(at("c/BIN/ROLE.EXE"), " exit 4"), 4);
  // Only the first 79 characters of the program name count.
  std::string prog = "C:\\";
  while (prog.size() + std::string("BIN\\ROLE.EXE").size() < kMaxProgramPath) prog += ".\\";
  prog.resize(kMaxProgramPath - std::string("BIN\\ROLE.EXE").size(), '\\');
  prog += "BIN\\ROLE.EXE";
  ASSERT_EQ(prog.size(), kMaxProgramPath);
  EXPECT_EQ(dos_exec(prog + "XYZ", " exit 6"), 6);
}

TEST_F(HostExec, ParentIgnoresCtrlBreakOnlyWhileWaiting) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  ASSERT_EQ(dos_exec("C:\\BIN\\PROG.SH", " int"), 0x100 | SIGINT);
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

pid_t read_pid(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Past its limit a child's whole group is ended, one that shrugs off SIGTERM
// included, and the call says so with a value that no stage reads as a pass.
// A child that ends in time takes whatever it left running with it.
// A bare name without an extension is still a name when it names an entry,
// whole or as the cut leaves it; text that names nothing is cut as DOS cuts.
TEST_F(HostExec, CutInsideAnExistingBareNameIsRefused) {
  make_dir("c/WORK");
  const std::string name(125, 'N');
  ASSERT_EQ(dos_chdir("C:\\WORK"), 0);
  struct Case {
    const char* what;
    std::string file;  // made in C:\WORK
    std::string tail;
    bool runs;
  } cases[] = {
      {"the whole name exists", name, " -t " + name, false},
      {"what the cut leaves exists", name.substr(0, 122), " -t " + name, false},
      {"names nothing", "", " -t " + name, true},
  };
  for (const Case& c : cases) {
    if (!c.file.empty()) make_file("c/WORK/" + c.file, "x");
    EXPECT_EQ(cut_inside_name(c.tail), !c.runs) << c.what;
    EXPECT_EQ(dos_exec("C:\\BIN\\PROG.SH", c.tail) == kStartRefused, !c.runs) << c.what;
    if (!c.file.empty()) {
      ASSERT_EQ(unlink(at("c/WORK/" + c.file).c_str()), 0);
    }
  }
}

TEST_F(HostExec, ChildrenAreBoundedWithTheirWholeGroup) {
  const std::string bg = at("bg.pid");
  setenv("VOK_TEST_BG", bg.c_str(), 1);
  write_script("c/BIN/HANG.EXE",
               "#!/bin/sh\nsleep 1000 & echo $! > \"$VOK_TEST_BG\"\nexec sleep 1000\n");
  write_script("c/BIN/DEAF.EXE",
               "#!/bin/sh\ntrap '' TERM\nsleep 1000 & echo $! > \"$VOK_TEST_BG\"\n"
               "while :; do sleep 1; done\n");
  write_script("c/BIN/LEAVE.EXE", "#!/bin/sh\nsleep 1000 & echo $! > \"$VOK_TEST_BG\"\nexit 3\n");
  struct Case {
    const char* program;
    int limit;
    uint16_t want;
  } cases[] = {
      {"C:\\BIN\\HANG.EXE", 1, kChildEnded},
      {"C:\\BIN\\DEAF.EXE", 1, kChildEnded},
      {"C:\\BIN\\LEAVE.EXE", 30, 3},
      {"C:\\BIN\\LEAVE.EXE", kNoTimeLimit, 3},
  };
  for (const Case& c : cases) {
    unlink(bg.c_str());
    EXPECT_EQ(dos_exec(c.program, "", c.limit), c.want) << c.program;
    pid_t left = read_pid(bg);
    ASSERT_GT(left, 0) << c.program;
    EXPECT_FALSE(runs(left)) << c.program << " left " << left << " running";
  }
  unsetenv("VOK_TEST_BG");
  for (uint16_t v : {kChildEnded, kStartRefused}) {
    EXPECT_NE(v, 0);
    EXPECT_NE(v, 5);
    EXPECT_NE(v, 10);
    EXPECT_NE(v & 0xFF, 0);  // what an interpreter passing on the low byte would show
  }
}

// Spawned children run side by side, reap with dos_exec's codes, and take
// their whole group along; a refused start spawns nothing.
TEST_F(HostExec, SpawnedChildrenRunSideBySide) {
  const std::string bg = at("bg.pid");
  setenv("VOK_TEST_BG", bg.c_str(), 1);
  setenv("VOK_TEST_DIR", at("meet").c_str(), 1);
  make_dir("meet");
  // Each waits until both have started, so one at a time would never end.
  write_script("c/BIN/MEET.EXE",
               "#!/bin/sh\ntouch \"$VOK_TEST_DIR/$$\"\n"
               "while [ $(ls \"$VOK_TEST_DIR\" | wc -l) -lt 2 ]; do sleep 0.01; done\n"
               "echo on stdout; exit \"$1\"\n");
  write_script("c/BIN/LEAVE.EXE", "#!/bin/sh\nsleep 1000 & echo $! > \"$VOK_TEST_BG\"\nexit 3\n");
  Spawned a, b, c;
  ASSERT_EQ(dos_spawn("C:\\BIN\\MEET.EXE", " 4", &a), 0);
  ASSERT_EQ(dos_spawn("C:\\BIN\\MEET.EXE", " 5", &b), 0);
  ASSERT_EQ(dos_spawn("C:\\BIN\\LEAVE.EXE", "", &c), 0);
  std::map<pid_t, uint16_t> want = {{a.child.pid(), 4}, {b.child.pid(), 5}, {c.child.pid(), 3}};
  std::vector<Spawned*> left = {&a, &b, &c};
  while (!left.empty()) {
    for (size_t i = 0; i < left.size();) {
      const pid_t pid = left[i]->child.pid();
      uint16_t code = 0;
      if (dos_reap(left[i], &code)) {
        EXPECT_EQ(code, want[pid]);
        EXPECT_EQ(left[i]->child.pid(), -1);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    usleep(10000);
  }
  pid_t stray = read_pid(bg);
  ASSERT_GT(stray, 0);
  EXPECT_FALSE(runs(stray));
  Spawned none;
  EXPECT_EQ(dos_spawn("C:\\BIN\\MISSING.EXE", "", &none), kStartRefused);
  EXPECT_EQ(none.child.pid(), -1);
  uint16_t code = 0;
  EXPECT_FALSE(dos_reap(&none, &code));
  EXPECT_EQ(dos_signal_pending(), 0);
  // A stopped child ends as a signal ended it.
  write_script("c/BIN/HANG.EXE", "#!/bin/sh\nexec sleep 1000\n");
  ASSERT_EQ(dos_spawn("C:\\BIN\\HANG.EXE", "", &a), 0);
  dos_stop(a, kEndGraceMs);
  while (!dos_reap(&a, &code)) usleep(10000);
  EXPECT_EQ(code, 0x200 | SIGTERM);
  unsetenv("VOK_TEST_BG");
  unsetenv("VOK_TEST_DIR");
}

TEST(ExecTimeout, FromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {nullptr, kDefaultExecTimeout}, {"5", 5},
      {"0", kDefaultExecTimeout},     {"-1", kDefaultExecTimeout},
      {"5s", kDefaultExecTimeout},    {"", kDefaultExecTimeout},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("VOK_EXEC_TIMEOUT", c.value, 1);
    else
      unsetenv("VOK_EXEC_TIMEOUT");
    EXPECT_EQ(exec_timeout_seconds(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("VOK_EXEC_TIMEOUT");
}

// The one reading of byte caps, counts and seconds set in the environment.
TEST(EnvNumber, DigitsOnlyAndSaturating) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {nullptr, false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"5s", false, 0},
      {" -5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"x", false, 0},
      {"0", true, 0},
      {"123", true, 123},
      {"99999999999999999999", true, INT64_MAX},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("VOK_TEST_NUMBER", c.value, 1);
    else
      unsetenv("VOK_TEST_NUMBER");
    int64_t got = -7;
    EXPECT_EQ(env_number("VOK_TEST_NUMBER", &got), c.ok) << (c.value ? c.value : "unset");
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
  unsetenv("VOK_TEST_NUMBER");
}

}  // namespace
}  // namespace host::testing
