#include "common/names.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vok {
namespace {

TEST(Shown, ControlCharactersBecomeQuestionMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"README.TXT", "README.TXT"},
      {"A\x1b[31mB", "A?[31mB"},
      {std::string("X\0Y", 3), "X?Y"},
      {"L1\r\nL2", "L1??L2"},
      {"DEL\x7f", "DEL?"},
      {"\xdc\xb0 K", "\xdc\xb0 K"},  // CP437 above 7Fh is text
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.in), c.want);
}

TEST(ForCommand, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\UP\\TEST.ZIP", "C:\\UP\\TEST.ZIP"},  // ordinary names: the documented texts
      {"..\\INNER.ZIP", "..\\INNER.ZIP"},
      {"A;B$(rm).ZIP", "A;B$(rm).ZIP"},  // nothing the interpreter reads
      {"MY FILE.ZIP", "\"MY FILE.ZIP\""},
      {"MY\tFILE.ZIP", "\"MY\tFILE.ZIP\""},
      {"A|B.ZIP", "\"A|B.ZIP\""},
      {"A<B.ZIP", "\"A<B.ZIP\""},
      {"A>NUL", "\"A>NUL\""},
      {"SAY\"HI\".ZIP", "\"SAY\"\"HI\"\".ZIP\""},
  };
  for (const Case& c : cases) EXPECT_EQ(for_command(c.in), c.want) << c.in;
}

TEST(NamesFuzz, NoControlByteSurvivesShown) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 80, ' ');
    for (char& c : s) c = static_cast<char>(rng());
    for (unsigned char c : shown(s)) EXPECT_TRUE(c >= 0x20 && c != 0x7f);
    std::string q = for_command(s);
    if (q != s) {
      EXPECT_EQ(q.front(), '"');
      EXPECT_EQ(q.back(), '"');
    }
  }
}

}  // namespace
}  // namespace vok
