// The host map file's parser, and the exit contracts' decision.
#include "common/host_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/conf_file.h"
#include "tester/contract.h"

namespace vok {
namespace {

TEST(HostConf, KnownNames) {
  for (const char* name :
       {"VOK_DRIVE_C", "VOK_DRIVE_Z", "VOK_FREE_D", "VOK_COM1", "VOK_COM8", "COMSPEC",
        "VOK_CONSOLE", "VOK_SCAN_DB", "VOK_CLAMD", "VOK_CONTRACT", "VOK_EXEC_TIMEOUT",
        "VOK_EXTRACT_MAX", "VOK_KIT_TIMEOUT", "VOK_CONSOLE_LOG", "VOK_CLAMD_CONF", "VOK_HOST_CONF",
        "VOK_EXTRACT_ENTRIES"})
    EXPECT_TRUE(is_host_setting(name)) << name;
  // Drives A and B, port 9 and the per-child tail are none of a sysop's settings.
  for (const char* name :
       {"VOK_DRIVE_A", "VOK_DRIVE_B", "VOK_DRIVE_", "VOK_DRIVE_CC", "VOK_COM0", "VOK_COM9",
        "VOK_CMDTAIL", "VOK_WORKSPACE", "VOK_RUN_LOG", "PATH", "vok_drive_c", "COMSPEC2", ""})
    EXPECT_FALSE(is_host_setting(name)) << name;
}

TEST(HostConf, Lines) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<int> problem_lines;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"VOK_DRIVE_C=/srv/bbs\n", {{"VOK_DRIVE_C", "/srv/bbs"}}, {}},
      // Comments, blank lines, CR LF ends, no final line feed.
      {"# the board\n\n   \r\nCOMSPEC=/opt/vok/vokcmd\r\nVOK_COM1=stdio",
       {{"COMSPEC", "/opt/vok/vokcmd"}, {"VOK_COM1", "stdio"}},
       {}},
      // The value is everything after the first =, blanks and = included.
      {"VOK_CONSOLE_LOG=/var/log/a b=c.log\n", {{"VOK_CONSOLE_LOG", "/var/log/a b=c.log"}}, {}},
      {"VOK_FREE_D=\n", {{"VOK_FREE_D", ""}}, {}},
      // Not of the form, blanks around =, lower case, unknown, twice.
      {"VOK_DRIVE_C\n", {}, {1}},
      {"VOK_DRIVE_C = /srv\n", {}, {1}},
      {" VOK_DRIVE_C=/srv\n", {}, {1}},
      {"vok_drive_c=/srv\n", {}, {1}},
      {"=/srv\n", {}, {1}},
      {"VOK_DRIVE_C=/a\nVOK_DRVE_D=/b\nVOK_DRIVE_C=/c\n", {{"VOK_DRIVE_C", "/a"}}, {2, 3}},
      {"export VOK_DRIVE_C=/srv\n", {}, {1}},
      // A byte order mark before the first line, as Windows editors write it.
      {"\xEF\xBB\xBFVOK_CONTRACT=presence\r\n", {{"VOK_CONTRACT", "presence"}}, {}},
      {"\xEF\xBB\xBF# the board\r\nVOK_COM1=stdio\r\n", {{"VOK_COM1", "stdio"}}, {}},
  };
  // A line longer than any path costs that line only.
  const std::string long_line = "VOK_SCAN_DB=/" + std::string(128 << 10, 'x');
  const std::string at_limit = "VOK_SCAN_DB=/" + std::string(kMaxHostConfLine - 13, 'x');
  const std::string with_long = "VOK_DRIVE_C=/a\n" + long_line + "\nVOK_DRIVE_D=/b\n";
  const std::string with_limit = at_limit + "\r\n";
  const Case more[] = {
      {with_long.c_str(), {{"VOK_DRIVE_C", "/a"}, {"VOK_DRIVE_D", "/b"}}, {2}},
      {with_limit.c_str(), {{"VOK_SCAN_DB", at_limit.substr(12)}}, {}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const Case& c : all) {
    HostConf conf = parse_host_conf(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const HostSetting& s : conf.settings) got.emplace_back(s.name, s.value);
    EXPECT_EQ(got, c.settings) << c.text;
    std::vector<int> lines;
    for (const HostConfProblem& p : conf.problems) {
      lines.push_back(p.line);
      EXPECT_FALSE(p.why.empty());
    }
    EXPECT_EQ(lines, c.problem_lines) << c.text;
  }
}

TEST(HostConf, OnlyASmallRegularFileIsRead) {
  char dir[] = "/tmp/vokconf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  FILE* f = std::fopen((d + "/ok.conf").c_str(), "wb");
  std::fputs("VOK_DRIVE_C=/srv\n", f);
  std::fclose(f);
  f = std::fopen((d + "/big.conf").c_str(), "wb");
  std::fputs(std::string(kMaxHostConf + 1, '#').c_str(), f);
  std::fclose(f);
  ASSERT_EQ(symlink((d + "/ok.conf").c_str(), (d + "/link.conf").c_str()), 0);
  struct Case {
    std::string path;
    host::ConfRead result;
    std::string text, why;
  };
  const Case cases[] = {
      {d + "/ok.conf", host::ConfRead::kRead, "VOK_DRIVE_C=/srv\n", ""},
      {d + "/link.conf", host::ConfRead::kRead, "VOK_DRIVE_C=/srv\n", ""},  // a link to one is one
      {d + "/none.conf", host::ConfRead::kMissing, "", ""},
      {d + "/fifo", host::ConfRead::kRefused, "",
       "not a regular file"},  // no writer: never waited on
      {"/dev/zero", host::ConfRead::kRefused, "", "not a regular file"},
      {d, host::ConfRead::kRefused, "", "a directory, not a file"},
      {d + "/big.conf", host::ConfRead::kRefused, "", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    std::string text = "old", why;
    EXPECT_EQ(host::read_conf_file(c.path, kMaxHostConf, &text, &why), c.result) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
  for (const char* n : {"/fifo", "/ok.conf", "/big.conf", "/link.conf"}) unlink((d + n).c_str());
  rmdir(dir);
}

TEST(Contract, Ends) {
  struct Case {
    Contract contract;
    int code;
    bool passed, in_place, movable;
    int want_code;
    bool want_move;
    bool want_rename = false;
  };
  const Contract D = Contract::kDos, E = Contract::kExit, P = Contract::kPresence,
                 U = Contract::kUnknown;
  const Case cases[] = {
      // A pass is never bent.
      {E, 0, true, true, true, 0, false},
      {P, 0, true, true, true, 0, false},
      // dos keeps the exit table.
      {D, 0, false, false, true, 0, false},
      {D, 15, false, true, true, 15, false},
      // An unknown value keeps to exit and presence both.
      {U, 0, true, true, true, 0, false},
      {U, 0, false, true, true, 1, true},
      {U, 15, false, true, true, 15, true},
      {U, 0, false, true, false, 1, false, true},
      // exit: a zero that is no pass becomes 1; non-zero codes stay.
      {E, 0, false, false, true, 1, false},  // no room, cannot extract: moved away
      {E, 0, false, true, false, 1, false},  // unconfigured, bad command line
      {E, 15, false, true, true, 15, false},
      {E, 2, false, true, true, 2, false},  // an I/O error
      // presence: what did not pass and is still there goes away.
      {P, 15, false, true, true, 15, true},
      {P, 1, false, true, true, 1, true},
      {P, 5, false, true, true, 5, true},
      {P, 0, false, true, true, 0, true},      // a read-only upload taken as missing
      {P, 10, false, false, true, 10, false},  // already moved as .VIR
      // No settings or no DOS path: nowhere to move it, so renamed where it lies.
      {P, 0, false, true, false, 0, false, true},
      {P, 0, false, false, false, 0, false, false},  // no plain file there
  };
  for (const Case& c : cases) {
    ContractEnd end = contract_end(c.contract, c.code, c.passed, c.in_place, c.movable);
    EXPECT_EQ(end.code, c.want_code) << static_cast<int>(c.contract) << " " << c.code;
    EXPECT_EQ(end.move, c.want_move) << static_cast<int>(c.contract) << " " << c.code;
    EXPECT_EQ(end.rename, c.want_rename) << static_cast<int>(c.contract) << " " << c.code;
  }
  EXPECT_EQ(parse_contract(nullptr), Contract::kDos);
  EXPECT_EQ(parse_contract(""), Contract::kDos);
  EXPECT_EQ(parse_contract("dos"), Contract::kDos);
  EXPECT_EQ(parse_contract("exit"), Contract::kExit);
  EXPECT_EQ(parse_contract("presence"), Contract::kPresence);
  EXPECT_EQ(parse_contract("Exit"), Contract::kUnknown);
}

}  // namespace
}  // namespace vok
