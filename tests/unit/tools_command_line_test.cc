#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/command_line.h"

namespace vokcmd {
namespace {

struct Want {
  std::string program, tail;
  std::vector<std::string> args;
  std::string input, output;
  bool append = false;
};

Stage stage(const Want& w) {
  return Stage{w.program, w.tail, w.args, w.input, w.output, w.append};
}

TEST(ParseCommand, Table) {
  struct Case {
    std::string line;
    std::vector<Want> stages;
  } cases[] = {
      // The lines the programs send.
      {"REN C:\\BBS\\VOKQUO.LOG VOKQUO.OLD >nul",
       {{"REN",
         " C:\\BBS\\VOKQUO.LOG VOKQUO.OLD ",
         {"C:\\BBS\\VOKQUO.LOG", "VOKQUO.OLD"},
         "",
         "nul"}}},
      {"copy D:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP",
       {{"copy",
         " D:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP",
         {"D:\\UP\\FILE.ZIP", "C:\\SYSOP\\FILE.ZIP"}}}},
      {"copy C:\\SRC\\A.ZIP D:\\PASSED\\A.ZIP>nul",
       {{"copy",
         " C:\\SRC\\A.ZIP D:\\PASSED\\A.ZIP",
         {"C:\\SRC\\A.ZIP", "D:\\PASSED\\A.ZIP"},
         "",
         "nul"}}},
      {"echo Tested By VOK Quorvex Version 5.0|K:\\KIT\\ZIP.EXE -z D:\\UP\\FILE.ZIP > nul",
       {{"echo",
         " Tested By VOK Quorvex Version 5.0",
         {"Tested", "By", "VOK", "Quorvex", "Version", "5.0"}},
        {"K:\\KIT\\ZIP.EXE", " -z D:\\UP\\FILE.ZIP ", {"-z", "D:\\UP\\FILE.ZIP"}, "", "nul"}}},
      {"K:\\KIT\\ZIP.EXE -z D:\\UP\\FILE.ZIP<C:\\BBS\\HEAD.TXT",
       {{"K:\\KIT\\ZIP.EXE",
         " -z D:\\UP\\FILE.ZIP",
         {"-z", "D:\\UP\\FILE.ZIP"},
         "C:\\BBS\\HEAD.TXT"}}},
      // Quoted names: blanks and operators stay inside, "" is one quote.
      {"copy \"D:\\UP\\A B.ZIP\" \"C:\\SYSOP\\A|B>C.ZIP\"",
       {{"copy",
         " \"D:\\UP\\A B.ZIP\" \"C:\\SYSOP\\A|B>C.ZIP\"",
         {"D:\\UP\\A B.ZIP", "C:\\SYSOP\\A|B>C.ZIP"}}}},
      {"copy \"D:\\UP\\SAY\"\"HI\"\".ZIP\" C:\\X",
       {{"copy", " \"D:\\UP\\SAY\"\"HI\"\".ZIP\" C:\\X", {"D:\\UP\\SAY\"HI\".ZIP", "C:\\X"}}}},
      {"\"C:\\MY TOOLS\\ZIP.EXE\" -z A<\"C:\\MY DIR\\HEAD.TXT\"",
       {{"C:\\MY TOOLS\\ZIP.EXE", " -z A", {"-z", "A"}, "C:\\MY DIR\\HEAD.TXT"}}},
      {"echo \"a|b>c\"", {{"echo", " \"a|b>c\"", {"a|b>c"}}}},
      // Redirections anywhere, with or without blanks; ">>" appends.
      {">nul prog a", {{"prog", " a", {"a"}, "", "nul"}}},
      {"prog\t>>  C:\\LOG.TXT\ta", {{"prog", "\t\ta", {"a"}, "", "C:\\LOG.TXT", true}}},
      {"prog <in >out x", {{"prog", "   x", {"x"}, "in", "out"}}},
      {"  prog  ", {{"prog", "  "}}},
      // echo ends its word at a dot, as DOS does.
      {"echo.", {{"echo", ".", {"."}}}},
      {"ECHO.hi there", {{"ECHO", ".hi there", {".hi", "there"}}}},
      {"echo hi | prog", {{"echo", " hi ", {"hi"}}, {"prog", ""}}},
  };
  for (const Case& c : cases) {
    Command cmd = parse_command(c.line);
    EXPECT_EQ(cmd.error, "") << c.line;
    ASSERT_EQ(cmd.stages.size(), c.stages.size()) << c.line;
    for (size_t i = 0; i < c.stages.size(); ++i) {
      Stage want = stage(c.stages[i]);
      const Stage& got = cmd.stages[i];
      EXPECT_EQ(got.program, want.program) << c.line;
      EXPECT_EQ(got.tail, want.tail) << c.line;
      EXPECT_EQ(got.args, want.args) << c.line;
      EXPECT_EQ(got.input, want.input) << c.line;
      EXPECT_EQ(got.output, want.output) << c.line;
      EXPECT_EQ(got.append, want.append) << c.line;
    }
  }
}

TEST(ParseCommand, BadLinesAreRefused) {
  struct Case {
    std::string line, error;
  } cases[] = {
      {"echo a | prog | prog", "two pipes"},
      {"prog >", "a redirection without a target"},
      {"prog <   ", "a redirection without a target"},
      {"prog > \"\"", "a redirection without a target"},
      {"prog >| prog", "a redirection without a target"},
      {"prog >>> x", "a redirection without a target"},
      {"prog \"C:\\A B", "unbalanced quotes"},
      {"echo \"|\" \"", "unbalanced quotes"},
      {"| prog", "a pipe with an empty side"},
      {"echo hi |", "a pipe with an empty side"},
      {"echo hi |  >nul", "a pipe with an empty side"},
      {"", "empty command"},
      {"  \t ", "empty command"},
      {">nul", "empty command"},
      {"\"\" a", "empty command"},
      {"\"A|B\" x", "a program name holding | < or >"},
      {"prog > a > b", "two output redirections"},
      {"prog >a >>b", "two output redirections"},
      {"prog <a <b", "two input redirections"},
  };
  for (const Case& c : cases) {
    Command cmd = parse_command(c.line);
    EXPECT_EQ(cmd.error, c.error) << c.line;
    EXPECT_TRUE(cmd.stages.empty()) << c.line;
  }
}

TEST(TakeSwitch, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string command;
  } cases[] = {
      {" /c REN A B >nul", true, " REN A B >nul"},
      {"/C copy A B", true, " copy A B"},
      {"\t/cecho hi", true, "echo hi"},
      {" /c", true, ""},
      {"", false, ""},
      {"copy A B", false, ""},
      {" /k dir", false, ""},
      {"/", false, ""},
  };
  for (const Case& c : cases) {
    std::string command;
    EXPECT_EQ(take_switch(c.text, &command), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(command, c.command) << c.text;
    }
  }
}

TEST(IsNulDevice, Table) {
  for (const char* yes : {"nul", "NUL", "Nul", "nul:", "NUL:"})
    EXPECT_TRUE(is_nul_device(yes)) << yes;
  for (const char* no : {"", "nul.txt", "C:\\NUL", "null", "nu"})
    EXPECT_FALSE(is_nul_device(no)) << no;
}

// Whatever the text, the parser returns, and what it accepts has a program
// name free of operators.
TEST(ParseCommand, RandomLinesNeverYieldOperatorsInNames) {
  const std::string alphabet = "ab .\\:\t\"|<>echo";
  std::mt19937 rng(1234);
  std::uniform_int_distribution<size_t> len(0, 24), pick(0, alphabet.size() - 1);
  for (int round = 0; round < 50000; ++round) {
    std::string line;
    for (size_t n = len(rng); n > 0; --n) line += alphabet[pick(rng)];
    Command cmd = parse_command(line);
    if (!cmd.error.empty()) {
      EXPECT_TRUE(cmd.stages.empty()) << line;
      continue;
    }
    ASSERT_GE(cmd.stages.size(), 1u) << line;
    ASSERT_LE(cmd.stages.size(), 2u) << line;
    for (const Stage& st : cmd.stages) {
      EXPECT_FALSE(st.program.empty()) << line;
      EXPECT_EQ(st.program.find_first_of("|<>"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vokcmd
