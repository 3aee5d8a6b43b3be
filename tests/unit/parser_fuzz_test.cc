// Random inputs for the parsers that read what a sysop or an uploader wrote:
// the settings block, the host map file and the signature bytes. Nothing may crash, and the
// results stay inside what the programs know.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/config_field.h"
#include "common/host_conf.h"
#include "tester/config.h"
#include "tester/kinds.h"

namespace vok {
namespace {

TEST(ParserFuzz, SettingsBlocksOfAnyBytes) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  const char* digits[] = {"", "0", "3", "9", "12", "\xF9"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block(27 * kFieldSize);
    for (uint8_t& b : block) b = static_cast<uint8_t>(byte(rng));
    // Some rounds keep the record structure with random values inside.
    if (round % 2 == 0) {
      for (size_t i = 0; i < 27; ++i) {
        std::string v;
        size_t len = rng() % 45;
        for (size_t k = 0; k < len; ++k) v += static_cast<char>(byte(rng));
        FieldBytes f = configured_field(v);
        std::copy(f.begin(), f.end(), block.begin() + i * kFieldSize);
      }
    }
    TesterConfig c;
    load_config_from(block.data(), {"C:\\UP\\X.ZIP", digits[round % 6]}, &c);
    EXPECT_LE(c.BOARDNAME.size(), kFieldTextSize);
    EXPECT_LE(c.HACKLIST.size(), kFieldTextSize);
  }
}

TEST(ParserFuzz, HostMapFilesOfAnyBytes) {
  std::mt19937 rng(77);
  const char* pieces[] = {"VOK_DRIVE_C", "=",    "\n",      "\r\n", "#", " ",
                          "COMSPEC",     "/srv", "VOK_COM", "\xff", "=="};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) {
      if (rng() % 3 == 0)
        text += static_cast<char>(rng() % 256);  // NUL bytes included
      else
        text += pieces[rng() % 11];
    }
    HostConf conf = parse_host_conf(text);
    for (const HostSetting& s : conf.settings) {
      EXPECT_TRUE(is_host_setting(s.name)) << s.name;
      EXPECT_EQ(s.value.find('\n'), std::string::npos);
    }
    // Every line that is not blank or a comment is either a setting or a problem.
    EXPECT_LE(conf.settings.size() + conf.problems.size(),
              static_cast<size_t>(std::count(text.begin(), text.end(), '\n') + 1));
  }
}

TEST(ParserFuzz, SignatureBytesOfAnyKind) {
  std::mt19937 rng(99);
  const std::set<std::string> kinds = {"zip", "arj", "pak", "arc", "lha",
                                       "hyp", "td0", "gif", "non"};
  const char* starts[] = {"PK\x03\x04", "MZ", "\x1a", "\x60\xea", "xx-lh5-", ""};
  for (int round = 0; round < 5000; ++round) {
    int64_t size = static_cast<int64_t>(rng() % 20000);
    std::string head(static_cast<size_t>(std::min<int64_t>(size, kHeadBytes)), '\0');
    for (char& ch : head) ch = static_cast<char>(rng() % 256);
    std::string start = starts[round % 6];
    head.replace(0, std::min(head.size(), start.size()), start.substr(0, head.size()));
    std::string tail(static_cast<size_t>(std::min<int64_t>(size, 4)), '\0');
    for (char& ch : tail) ch = static_cast<char>(rng() % 256);
    const char* names[] = {"D:\\UP\\A.ZIP", "A.GIF", "..\\B.td0", "", "X.GiF"};
    Recognition r = recognise_bytes(names[round % 5], size, head, tail);
    EXPECT_TRUE(kinds.count(r.kind)) << r.kind;
  }
}

}  // namespace
}  // namespace vok
