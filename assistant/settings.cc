#include "assistant/settings.h"

#include <array>

#include "common/config_field.h"
#include "common/seal_record.h"

namespace vok::term {

Settings settings;

namespace {

struct Image {
  std::array<uint8_t, kBlockSize> fields;
  SealRecord seal;
};
static_assert(sizeof(Image) == kBlockSize + sizeof(SealRecord));

constexpr Image built_image() {
  Image im{unconfigured_block(kAssistantKeys), {}};
  for (size_t i = 0; i < sizeof im.seal.magic; ++i) im.seal.magic[i] = kSealMagic[i];
  return im;
}

}  // namespace

// As built: every field unconfigured and the seal empty. The installer (and
// vokpatch) rewrite it in the executable file; volatile keeps the compiler
// from folding the key names into the code.
__attribute__((section(".vokcfg"), used)) const volatile Image vokterm_config_block = built_image();

Settings settings_from(const uint8_t* block) {
  Settings s;
  std::string* out[4] = {&s.CONFIGURE, &s.SOURCEDIR, &s.PASSINDIR, &s.FAILINGDIR};
  for (size_t i = 0; i < 4; ++i) *out[i] = trim_field(field_text(block + i * kFieldSize));
  return s;
}

void load_settings() {
  uint8_t copy[kBlockSize];
  const volatile uint8_t* src = reinterpret_cast<const volatile uint8_t*>(&vokterm_config_block);
  for (size_t i = 0; i < kBlockSize; ++i) copy[i] = src[i];
  settings = settings_from(copy);
}

bool unconfigured(const Settings& s) {
  return unconfigured_value("CONFIGURE", s.CONFIGURE);
}

int64_t sealed_size() {
  return static_cast<int64_t>(vokterm_config_block.seal.expected_size);
}

int64_t sealed_block_offset() {
  return static_cast<int64_t>(vokterm_config_block.seal.block_offset);
}

std::string stored_value(std::string_view value) {
  std::string v(value);
  if (!v.empty() && v[0] == '/') return v;
  for (char& c : v)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return v;
}

std::string block_bytes(const Settings& s) {
  std::string out;
  for (const std::string* v : {&s.CONFIGURE, &s.SOURCEDIR, &s.PASSINDIR, &s.FAILINGDIR}) {
    FieldBytes f = configured_field(stored_value(*v));
    out.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  return out;
}

}  // namespace vok::term
