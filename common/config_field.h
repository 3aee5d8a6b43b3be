// The settings field both programs carry in their executables: a length byte
// 41 and 41 characters. Unconfigured it holds its key name padded with
// blanks; configured, the value, F9h fill to 40 characters, and one blank.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vok {

inline constexpr size_t kFieldSize = 42;
inline constexpr size_t kFieldTextSize = 41;
inline constexpr size_t kFieldValueMax = 40;
inline constexpr uint8_t kFieldLength = 41;
inline constexpr char kFieldFill = '\xF9';

using FieldBytes = std::array<uint8_t, kFieldSize>;

// The unconfigured form of a key, as the programs are built.
constexpr FieldBytes unconfigured_field(std::string_view key) {
  FieldBytes f{};
  f[0] = kFieldLength;
  for (size_t i = 0; i < kFieldTextSize; ++i) f[i + 1] = i < key.size() ? key[i] : ' ';
  return f;
}

// True while a field's text still holds its key name and blanks, as built.
constexpr bool unconfigured_value(std::string_view key, std::string_view value) {
  return value.size() == kFieldTextSize && value.substr(0, key.size()) == key &&
         value.find_first_not_of(' ', key.size()) == std::string_view::npos;
}

// Builds a whole block of unconfigured fields at compile time.
template <size_t N>
constexpr std::array<uint8_t, N * kFieldSize> unconfigured_block(
    const std::array<std::string_view, N>& keys) {
  std::array<uint8_t, N * kFieldSize> block{};
  for (size_t k = 0; k < N; ++k) {
    FieldBytes f = unconfigured_field(keys[k]);
    for (size_t i = 0; i < kFieldSize; ++i) block[k * kFieldSize + i] = f[i];
  }
  return block;
}

// The configured record form of a value (at most 40 characters; longer ones
// are refused by the callers before they get here).
FieldBytes configured_field(std::string_view value);

// The 41 text characters of a field read through a volatile pointer, so that
// the compiler cannot fold the built-in key names into the code.
std::string field_text(const volatile uint8_t* field);

// A field's value without the fill of a configured field: while the text
// holds F9h anywhere its last character goes; then, when the first blank is
// the last character, that blank goes too. Unconfigured fields stay as they are.
std::string trim_field(std::string_view text);

// The keys of the two programs' blocks, in stored order.
inline constexpr std::array<std::string_view, 27> kTesterKeys = {
    "BOARDNAME", "COMPORT",   "BBSDIR",   "ZIPPATH",   "UNZIPPATH", "HEADFILE",  "SCANPATH",
    "LHAPATH",   "FIRSTTEMP", "SYSOPDIR", "ARJPATH",   "PAKPATH",   "HYPERPATH", "SECTEMP",
    "THIRDTEMP", "TDCHKPATH", "ARCPATH",  "UNARCPATH", "LOGSIZE",   "REBOPT",    "GIFPATH",
    "ADDABLE",   "DELABLE",   "DROPGOOF", "KEEPAV",    "DATELIMIT", "HACKLIST"};
inline constexpr std::array<std::string_view, 4> kAssistantKeys = {"CONFIGURE", "SOURCEDIR",
                                                                   "PASSINDIR", "FAILINGDIR"};

// Name of the ELF section that holds a block.
inline constexpr const char* kBlockSection = ".vokcfg";

}  // namespace vok
