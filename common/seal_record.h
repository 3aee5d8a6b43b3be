// VOKTERM's record of itself, right behind its four settings fields in the
// .vokcfg section. `vokpatch --seal` fills it in after linking, so the
// installer can refuse an executable that was packed, stripped or resized.
#pragma once
#include <cstdint>

namespace vok {

struct SealRecord {
  char magic[8];           // "VOKSEAL" and a zero byte
  uint64_t expected_size;  // the executable's size in bytes, little-endian
  uint64_t block_offset;   // file offset of the first settings field
};
static_assert(sizeof(SealRecord) == 24);

inline constexpr char kSealMagic[8] = {'V', 'O', 'K', 'S', 'E', 'A', 'L', '\0'};

}  // namespace vok
