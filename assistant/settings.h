// VOKTERM's settings: four fields in its own executable's .vokcfg section,
// followed by the seal record that `vokpatch --seal` fills in after linking.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vok::term {

struct Settings {
  std::string CONFIGURE;   // the tester's executable
  std::string SOURCEDIR;   // what is to be tested
  std::string PASSINDIR;   // where passed files go
  std::string FAILINGDIR;  // where failed files the tester left in place go
};

// The program-wide settings, filled by load_settings and changed only by the installer.
extern Settings settings;

inline constexpr size_t kBlockSize = 4 * 42;

// Copies the four fields out of the block and trims them.
void load_settings();
// The same from a given 168-byte block (tests).
Settings settings_from(const uint8_t* block);
// True while CONFIGURE still holds its key name and blanks.
bool unconfigured(const Settings& s);

// What the seal says about the executable this program was built as; both 0
// while it was never sealed.
int64_t sealed_size();
int64_t sealed_block_offset();

// A value as it goes into the block: letters a-z in capitals. A host path
// (one beginning with "/") is kept as given, since capitals would name
// another file on the host.
std::string stored_value(std::string_view value);
// The 168 bytes of the four fields, in the configured record form.
std::string block_bytes(const Settings& s);

}  // namespace vok::term
