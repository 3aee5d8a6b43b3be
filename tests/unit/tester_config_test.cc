#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config_field.h"
#include "tester/config.h"

namespace vok {
namespace {

// A block with the given values configured and every other field as built.
std::vector<uint8_t> block_with(const std::vector<std::pair<std::string, std::string>>& values) {
  auto built = unconfigured_block(kTesterKeys);
  std::vector<uint8_t> b(built.begin(), built.end());
  for (const auto& [key, value] : values) {
    for (size_t i = 0; i < kTesterKeys.size(); ++i) {
      if (kTesterKeys[i] != key) continue;
      FieldBytes f = configured_field(value);
      std::copy(f.begin(), f.end(), b.begin() + i * kFieldSize);
    }
  }
  return b;
}

TEST(LoadConfig, UnconfiguredBlockIsRefused) {
  auto b = block_with({});
  TesterConfig c;
  EXPECT_FALSE(load_config_from(b.data(), {"C:\\UP\\A.ZIP"}, &c));
}

TEST(LoadConfig, OnlyBoardNameMarksConfigured) {
  auto b = block_with({{"BOARDNAME", "X"}});
  TesterConfig c;
  ASSERT_TRUE(load_config_from(b.data(), {}, &c));
  EXPECT_EQ(c.LOGSIZE, "LOGSIZE" + std::string(34, ' '));  // used as it stands
  EXPECT_EQ(c.log_limit, 0);
  EXPECT_EQ(c.COMPORT, "COMPORT" + std::string(34, ' '));
  EXPECT_EQ(c.fossil_port, 255);
}

TEST(LoadConfig, PortDigitOverride) {
  struct Case {
    std::vector<std::string> params;
    std::string comport;
    int port;
  } cases[] = {
      {{"C:\\A.ZIP"}, "1", 0},
      {{"C:\\A.ZIP", "2"}, "2", 1},
      {{"C:\\A.ZIP", "8"}, "8", 7},
      {{"C:\\A.ZIP", "0"}, "0", 255},
      {{"C:\\A.ZIP", "9"}, "1", 0},
      {{"C:\\A.ZIP", "22"}, "1", 0},
      {{"C:\\A.ZIP", "02"}, "1", 0},
      {{"C:\\A.ZIP", ""}, "1", 0},
      {{"C:\\A.ZIP", "3", "4"}, "3", 2},
  };
  auto b = block_with({{"BOARDNAME", "Board"}, {"COMPORT", "1"}});
  for (const Case& k : cases) {
    TesterConfig c;
    ASSERT_TRUE(load_config_from(b.data(), k.params, &c));
    EXPECT_EQ(c.COMPORT, k.comport);
    EXPECT_EQ(c.fossil_port, k.port) << k.comport;
  }
}

TEST(PascalVal, Table) {
  struct Case {
    std::string text;
    int32_t v32;
    int16_t v16;
  } cases[] = {
      {"0", 0, 0},       {"12", 12, 12},         {"  7", 7, 7},       {"7 ", 0, 0},
      {"-5", -5, -5},    {"+5", 5, 5},           {"abc", 0, 0},       {"", 0, 0},
      {"40000", 40000, 0}, {"2147483647", 2147483647, 0}, {"2147483648", 0, 0}, {"-", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pascal_val32(c.text), c.v32) << c.text;
    EXPECT_EQ(pascal_val16(c.text), c.v16) << c.text;
  }
}

TEST(LoadConfig, LogSizeAndFortyCharacterValues) {
  std::string forty(40, 'A');
  std::string with_blank = "A B" + std::string(37, 'C');
  auto b = block_with({{"BOARDNAME", forty}, {"LOGSIZE", "-1"}, {"HEADFILE", with_blank}});
  TesterConfig c;
  ASSERT_TRUE(load_config_from(b.data(), {}, &c));
  EXPECT_EQ(c.BOARDNAME, forty);
  EXPECT_EQ(c.HEADFILE, with_blank + " ");  // the first blank is not the last: it stays
  EXPECT_EQ(c.log_limit, -1);
}

}  // namespace
}  // namespace vok
