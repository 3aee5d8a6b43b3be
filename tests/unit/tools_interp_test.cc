// The command interpreter run in process on a temporary board: its
// built-ins, redirections, the pipe through a file, the program search, and
// copy's temporary file renamed over the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_test_fixture.h"
#include "tools/command_line.h"
#include "tools/interp.h"

namespace {

struct Ran {
  int code;
  std::string out, err;
};

class Interp : public host::testing::TempDrives {
 protected:
  void SetUp() override {
    TempDrives::SetUp();
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    make_dir("tmp");
    setenv("TMPDIR", at("tmp").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    TempDrives::TearDown();
  }

  // Runs `body` with stdout and stderr going to files, then reads them back.
  Ran captured(const std::function<int()>& body) {
    std::string out_path = at("tmp/.out"), err_path = at("tmp/.err");
    int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int saved_out = dup(1), saved_err = dup(2);
    fflush(stdout);
    dup2(out, 1);
    dup2(err, 2);
    int code = body();
    fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out);
    close(err);
    Ran r{code, slurp(out_path), slurp(err_path)};
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
  }
  Ran run(const std::string& line) {
    return captured([&] { return vokcmd::run_command(vokcmd::parse_command(line)); });
  }
  void make_program(const std::string& rel, const std::string& script = "exit 0") {
    make_file(rel, "#!/bin/sh\n" + script + "\n");
    ASSERT_EQ(chmod(at(rel).c_str(), 0755), 0);
  }
  std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(at(rel)))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string old_path_, old_tmpdir_;
};

TEST_F(Interp, EchoAsDosEchoes) {
  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"echo", "ECHO is on.\r\n"},
      {"echo ", "ECHO is on.\r\n"},
      {"echo hello", "hello\r\n"},
      {"echo  two  blanks", " two  blanks\r\n"},  // the first blank is the delimiter
      {"echo.", "\r\n"},
      {"echo.text", "text\r\n"},
      {"echo on", ""},
      {"echo OFF", ""},
      {"echo on the way", "on the way\r\n"},
      {"ECHO Tested By VOK", "Tested By VOK\r\n"},
      {"echo \"a > b | c\"", "\"a > b | c\"\r\n"},  // quotes hide the operators
      {"echo hidden > nul", ""},
      {"echo hidden > NUL:", ""},
  };
  for (const Case& c : cases) {
    Ran r = run(c.line);
    EXPECT_EQ(r.code, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  EXPECT_EQ(names("c"), std::vector<std::string>{});  // no file named b, c or nul
}

TEST_F(Interp, OutputRedirectionWritesTruncatesAndAppends) {
  // The blank before a redirection is echoed, as DOS echoes it.
  EXPECT_EQ(run("echo one > C:\\OUT.TXT").code, 0);
  EXPECT_EQ(run("echo two>>C:\\OUT.TXT").code, 0);
  EXPECT_EQ(slurp(at("c/OUT.TXT")), "one \r\ntwo\r\n");
  EXPECT_EQ(run("echo three>C:\\OUT.TXT").code, 0);
  EXPECT_EQ(slurp(at("c/OUT.TXT")), "three\r\n");
  EXPECT_EQ(run(">>C:\\OUT.TXT echo four").code, 0);  // anywhere in the line
  EXPECT_EQ(slurp(at("c/OUT.TXT")), "three\r\nfour\r\n");
  // The interpreter's own output is its stdout again afterwards.
  Ran after = captured([] {
    vokcmd::run_command(vokcmd::parse_command("echo five>C:\\OUT.TXT"));
    return vokcmd::builtin_echo(" six");
  });
  EXPECT_EQ(after.out, "six\r\n");
  EXPECT_EQ(slurp(at("c/OUT.TXT")), "five\r\n");
}

TEST_F(Interp, ARedirectionThatCannotOpenRunsNothing) {
  make_file("c/RO.TXT", "kept");
  chmod(at("c/RO.TXT").c_str(), 0444);
  make_dir("c/DIR");
  struct Case {
    const char* line;
    const char* complaint;
  } cases[] = {
      {"echo x > C:\\RO.TXT", "Access denied - C:\\RO.TXT"},
      {"echo x >> C:\\RO.TXT", "Access denied - C:\\RO.TXT"},
      {"echo x > C:\\DIR", "Access denied - C:\\DIR"},
      {"echo x > C:\\NODIR\\X.TXT", "File creation error - C:\\NODIR\\X.TXT"},
      {"echo x > Q:\\X.TXT", "File creation error - Q:\\X.TXT"},
      // Every redirection is opened before anything runs.
      {"echo x < C:\\MISSING.TXT > C:\\NEW.TXT", "File not found - C:\\MISSING.TXT"},
      {"echo x < C:\\MISSING.TXT | cat > C:\\NEW.TXT", "File not found - C:\\MISSING.TXT"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.line);
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << c.line << ": " << r.err;
  }
  EXPECT_EQ(slurp(at("c/RO.TXT")), "kept");
  EXPECT_FALSE(exists("c/NEW.TXT"));
}

TEST_F(Interp, APipeRunsThroughAFileThatGoesAway) {
  make_file("c/IN.TXT", "from the file\r\n");
  struct Case {
    const char* line;
    const char* a;  // C:\A.TXT afterwards; nullptr: not there
    const char* b;
  } cases[] = {
      {"echo piped| cat > C:\\B.TXT", nullptr, "piped\r\n"},
      {"echo piped | cat > C:\\B.TXT", nullptr, "piped \r\n"},
      // A stage's own redirection wins over the pipe.
      {"echo left>C:\\A.TXT| cat > C:\\B.TXT", "left\r\n", ""},
      {"echo left| cat < C:\\IN.TXT > C:\\B.TXT", nullptr, "from the file\r\n"},
      {"echo \"quoted | bar\"| cat > C:\\B.TXT", nullptr, "\"quoted | bar\"\r\n"},
  };
  for (const Case& c : cases) {
    unlink(at("c/A.TXT").c_str());
    unlink(at("c/B.TXT").c_str());
    Ran r = run(c.line);
    EXPECT_EQ(r.code, 0) << c.line << ": " << r.err;
    EXPECT_EQ(exists("c/A.TXT"), c.a != nullptr) << c.line;
    if (c.a) {
      EXPECT_EQ(slurp(at("c/A.TXT")), c.a) << c.line;
    }
    EXPECT_EQ(slurp(at("c/B.TXT")), c.b) << c.line;
    EXPECT_EQ(names("tmp"), std::vector<std::string>{}) << c.line;  // the pipe's file is gone
  }
  // The status is the last program's.
  EXPECT_EQ(run("false | true").code, 0);
  EXPECT_EQ(run("true | false").code, 1);
}

TEST_F(Interp, ProgramsAreFoundAsDosFindsThem) {
  for (const char* d : {"bin1", "bin2", "bin3", "c/relbin", "c/TOOLS"}) make_dir(d);
  make_file("bin1/tool", "not a program");  // not executable: passed over
  make_program("bin2/TOOL");
  make_program("bin2/PROG.EXE");
  make_program("bin2/PROG.COM");  // .COM before .EXE, as DOS looks
  make_program("bin2/mixed");
  make_program("bin2/MIXED");
  make_program("bin3/tool");
  make_program("c/relbin/rtool");
  make_program("c/HERE.EXE");  // the current directory before PATH
  make_program("bin2/here");
  make_program("c/TOOLS/UNZIP.EXE");
  setenv("PATH", (at("bin1") + ":relbin::" + at("bin2") + ":" + at("bin3")).c_str(), 1);
  struct Case {
    const char* name;
    std::string found;
  } cases[] = {
      {"tool", at("bin2/TOOL")},
      {"prog", at("bin2/PROG.COM")},
      {"PROG.EXE", at("bin2/PROG.EXE")},
      {"mixed", at("bin2/mixed")},  // an exact match wins
      {"Mixed", at("bin2/MIXED")},  // else the first in name order
      {"here", at("c/HERE.EXE")},
      {"rtool", ""},  // a relative PATH entry counts for nothing
      {"C:\\TOOLS\\UNZIP", at("c/TOOLS/UNZIP.EXE")},
      {"C:\\TOOLS\\tool", ""},  // a name with a path is looked for there only
      {"TOOLS\\UNZIP.EXE", at("c/TOOLS/UNZIP.EXE")},
      {"nosuch", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vokcmd::find_program(c.name), c.found) << c.name;
  Ran r = run("nosuch");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Bad command or file name"), std::string::npos);
}

TEST_F(Interp, CopyReportsAndRefuses) {
  make_dir("c/SUB");
  make_dir("c/DEST");
  make_file("c/SUB/A.TXT", "alpha");
  make_file("c/SRC.TXT", "source");
  make_link(at("c/SRC.TXT"), "c/LINK.TXT");
  struct Case {
    const char* line;
    int code;
    const char* out;
  } cases[] = {
      {"copy", 1, "Required parameter missing\r\n"},
      {"copy A B C", 1, "Too many parameters - C\r\n"},
      {"copy C:\\SRC.TXT C:\\src.txt", 1,
       "File cannot be copied onto itself\r\n        0 file(s) copied\r\n"},
      {"copy C:\\SRC.TXT C:\\LINK.TXT", 1,
       "File cannot be copied onto itself\r\n        0 file(s) copied\r\n"},
      {"copy C:\\SRC.TXT C:\\DEST", 0, "        1 file(s) copied\r\n"},  // into the directory
      {"copy C:\\SUB\\A.TXT", 0, "        1 file(s) copied\r\n"},        // into the current one
  };
  for (const Case& c : cases) {
    Ran r = run(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  EXPECT_EQ(slurp(at("c/SRC.TXT")), "source");
  EXPECT_EQ(slurp(at("c/DEST/SRC.TXT")), "source");
  EXPECT_EQ(slurp(at("c/A.TXT")), "alpha");
}

TEST_F(Interp, CopyOfAReadOnlyFileCanBeReplacedLater) {
  make_file("c/RO.TXT", "read only");
  chmod(at("c/RO.TXT").c_str(), 0444);
  EXPECT_EQ(run("copy C:\\RO.TXT C:\\COPY.TXT").code, 0);
  struct stat st;
  ASSERT_EQ(stat(at("c/COPY.TXT").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  make_file("c/NEW.TXT", "newer");
  EXPECT_EQ(run("copy C:\\NEW.TXT C:\\COPY.TXT").code, 0);
  EXPECT_EQ(slurp(at("c/COPY.TXT")), "newer");
}

// Copies over one target from several processes at once while it is read:
// every read finds one whole file, never a mix or a short one, and no
// temporary file is left.
TEST_F(Interp, CopyReplacesItsTargetWhole) {
  const size_t size = 1 << 20;
  for (char v : {'A', 'B', 'C'}) make_file(std::string("c/") + v + ".BIN", std::string(size, v));
  make_file("c/T.BIN", std::string(size, 'O'));
  std::vector<pid_t> writers;
  for (char v : {'A', 'B', 'C'}) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::string line = std::string("copy C:\\") + v + ".BIN C:\\T.BIN";
      int bad = 0;
      for (int i = 0; i < 15; ++i) bad |= vokcmd::run_command(vokcmd::parse_command(line));
      _exit(bad);
    }
    writers.push_back(pid);
  }
  int reads = 0, torn = 0;
  std::vector<int> status(writers.size(), -1);
  for (bool running = true; running;) {
    running = false;
    for (size_t i = 0; i < writers.size(); ++i) {
      if (status[i] == -1 && waitpid(writers[i], &status[i], WNOHANG) == 0) {
        status[i] = -1;
        running = true;
      }
    }
    std::string got = slurp(at("c/T.BIN"));
    ++reads;
    if (got.size() != size ||
        got.find_first_not_of(got.empty() ? 'O' : got[0]) != std::string::npos)
      ++torn;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (int s : status) EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);
  std::vector<std::string> left = names("c");
  EXPECT_EQ(left, (std::vector<std::string>{"A.BIN", "B.BIN", "C.BIN", "T.BIN"}));
}

}  // namespace
