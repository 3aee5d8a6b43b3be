#include "common/config_field.h"

#include <gtest/gtest.h>

#include <vector>

namespace vok {
namespace {

std::string fill(size_t n) { return std::string(n, '\xF9'); }

TEST(TrimField, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"C:\\BBS" + fill(34) + " ", "C:\\BBS"},
      {std::string(40, 'X') + " ", std::string(40, 'X')},             // 40 without a blank
      {"AB CD" + std::string(35, 'X') + " ", "AB CD" + std::string(35, 'X') + " "},  // with one
      {"AB\xF9" "CD" + fill(35) + " ", "AB"},                          // F9h inside the value
      {"BOARDNAME" + std::string(32, ' '), "BOARDNAME" + std::string(32, ' ')},
      {"Y" + fill(39) + " ", "Y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_field(c.text), c.want) << c.text;
}

TEST(ConfiguredField, RoundTripsThroughTrim) {
  for (const std::string& v : std::vector<std::string>{"", "Y", "K:\\KIT\\UNZIP.EXE", std::string(40, 'Q')}) {
    FieldBytes f = configured_field(v);
    EXPECT_EQ(f[0], 41);
    EXPECT_EQ(f[41], ' ');
    EXPECT_EQ(trim_field(field_text(f.data())), v);
  }
}

}  // namespace
}  // namespace vok
