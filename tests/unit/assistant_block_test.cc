// VOKTERM's settings block: the field form the installer writes, and reading it back.
#include <gtest/gtest.h>

#include <string>

#include "assistant/settings.h"

namespace vok::term {
namespace {

TEST(AssistantBlock, FieldsAreUpperCasedFilledAndReadBack) {
  Settings s{"c:\\vokquo\\vokquo.exe", "C:\\Download", "d:\\ok", "c:\\bad-\xe4"};
  std::string b = block_bytes(s);
  ASSERT_EQ(b.size(), kBlockSize);
  const std::string conf = "C:\\VOKQUO\\VOKQUO.EXE";
  EXPECT_EQ(b[0], '\x29');
  EXPECT_EQ(b.substr(1, conf.size()), conf);
  EXPECT_EQ(b.substr(1 + conf.size(), 40 - conf.size()), std::string(40 - conf.size(), '\xF9'));
  EXPECT_EQ(b[41], ' ');
  EXPECT_EQ(b[42], '\x29');
  // Only a-z change; other bytes stay as they are.
  EXPECT_EQ(b.substr(3 * 42 + 1, 8), "C:\\BAD-\xe4");

  Settings back = settings_from(reinterpret_cast<const uint8_t*>(b.data()));
  EXPECT_EQ(back.CONFIGURE, conf);
  EXPECT_EQ(back.SOURCEDIR, "C:\\DOWNLOAD");
  EXPECT_EQ(back.PASSINDIR, "D:\\OK");
  EXPECT_EQ(back.FAILINGDIR, "C:\\BAD-\xe4");
  EXPECT_FALSE(unconfigured(back));
}

TEST(AssistantBlock, FortyCharactersAndHostPaths) {
  const std::string forty = "C:\\" + std::string(37, 'a');
  Settings s{"/opt/Board/VOKQUO.EXE", forty, "", "x"};
  std::string b = block_bytes(s);
  // A 40-character value has no fill, only the final blank.
  EXPECT_EQ(b.substr(43, 41), "C:\\" + std::string(37, 'A') + " ");
  // Capitals would name another host file: a host path is kept as given.
  EXPECT_EQ(stored_value("/opt/Board/VOKQUO.EXE"), "/opt/Board/VOKQUO.EXE");
  Settings back = settings_from(reinterpret_cast<const uint8_t*>(b.data()));
  EXPECT_EQ(back.CONFIGURE, "/opt/Board/VOKQUO.EXE");
  EXPECT_EQ(back.SOURCEDIR, "C:\\" + std::string(37, 'A'));
  EXPECT_EQ(back.PASSINDIR, "");
}

TEST(AssistantBlock, AsBuiltTheBlockIsUnconfiguredAndNotYetSealedHere) {
  load_settings();
  EXPECT_TRUE(unconfigured(settings));
  EXPECT_EQ(settings.SOURCEDIR, "SOURCEDIR" + std::string(32, ' '));
  EXPECT_EQ(settings.FAILINGDIR, "FAILINGDIR" + std::string(31, ' '));
  // Only VOKTERM.EXE is sealed after linking; this test program never is.
  EXPECT_EQ(sealed_size(), 0);
  EXPECT_EQ(sealed_block_offset(), 0);
}

}  // namespace
}  // namespace vok::term
