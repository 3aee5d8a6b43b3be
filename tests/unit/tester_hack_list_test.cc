#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tester/hack_name.h"

namespace vok {
namespace {

TEST(HackName, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\UP\\crack.zip", "CRACK"},
      {"D:\\A\\B\\C\\CRACK.ARJ", "CRACK"},
      {"C:\\UP\\TOOL.V2.ZIP", "TOOL"},           // cut at the first dot
      {"C:\\UP\\README", "README"},              // no extension
      {"C:\\UP\\.ZIP", ""},                      // nothing before the dot
      {"C:\\crack-1_\xe4.zip", "CRACK-1_\xe4"},  // only a-z change
      {"C:\\", ""},
      {"X", ""},  // the first character always goes
      {"XREADME.TXT", "README"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hack_name(c.path), c.want) << c.path;
}

TEST(HackListLines, LineEndsAndCtrlZ) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string contents;
    Lines want;
  } cases[] = {
      {"", {""}},  // an empty file is one empty line
      {"CRACK\r\n", {"CRACK"}},
      {"CRACK", {"CRACK"}},  // last line without a line end
      {"A\r\nB\r\nC", {"A", "B", "C"}},
      {"A\r\n\r\nB\r\n", {"A", "", "B"}},
      {"A\nB\rC\r\n", {"A", "B", "C"}},  // host-edited lists
      {"A\r\nB\r\n\x1a"
       "CRACK\r\n",
       {"A", "B"}},  // nothing after Ctrl-Z
      {"A\x1a"
       "B",
       {"A"}},
      {"\x1a"
       "CRACK",
       {""}},
      {"CRACK \r\n", {"CRACK "}},  // blanks belong to the line
      {std::string(300, 'X') + "\r\nY", {std::string(255, 'X'), "Y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hack_list_lines(c.contents), c.want) << c.contents;
}

TEST(HackListMatches, WholeLineOnly) {
  const std::string list = "WAREZ\r\nCRACK\r\nCRACK.ZIP\r\ncrack\r\nNUKE \r\n\r\n";
  EXPECT_TRUE(hack_list_matches(list, "CRACK"));
  EXPECT_TRUE(hack_list_matches(list, "WAREZ"));
  EXPECT_FALSE(hack_list_matches(list, "CRAC"));
  EXPECT_FALSE(hack_list_matches(list, "NUKE"));
  EXPECT_TRUE(hack_list_matches(list, "NUKE "));
  // The empty name of an upload called ".ZIP" meets an empty line: no match.
  EXPECT_FALSE(hack_list_matches(list, ""));
  EXPECT_FALSE(hack_list_matches("", ""));
  EXPECT_FALSE(
      hack_list_matches("A\r\n\x1a"
                        "CRACK\r\n",
                        "CRACK"));
}

// Random bytes never crash the readers, and every line stays within 255.
TEST(HackListFuzz, RandomInputs) {
  std::mt19937 rng(1994);
  const char alphabet[] = {'A', 'z', '.', '\\', '\r', '\n', '\x1a', ' ', '\0', '\xff'};
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 700, ' ');
    for (char& c : s)
      c = (rng() % 4) ? alphabet[rng() % sizeof alphabet] : static_cast<char>(rng());
    std::string name = hack_name(s);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_EQ(name.find('.'), std::string::npos);
    std::vector<std::string> lines = hack_list_lines(s);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
      EXPECT_LE(l.size(), 255u);
      EXPECT_EQ(l.find_first_of("\r\n\x1a"), std::string::npos);
    }
    hack_list_matches(s, name);
  }
}

}  // namespace
}  // namespace vok
