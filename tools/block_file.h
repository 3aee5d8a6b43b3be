// vokpatch: finds the settings block in an executable's .vokcfg section and
// edits its fields. Everything works on the file's bytes in memory; nothing
// is written until every check has passed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vokpatch {

enum class BlockKind { kTester, kAssistant };

// VOKTERM's four fields fill the first 168 bytes; the seal record follows.
inline constexpr size_t kAssistantFieldsSize = 4 * 42;

struct Block {
  BlockKind kind = BlockKind::kTester;
  uint64_t offset = 0;  // file offset of the section, i.e. of the first field
  uint64_t size = 0;    // the section's size
};

// Finds the .vokcfg section of a little-endian ELF64 image, tells the block
// by its size, and checks every record's length byte.
bool find_block(std::string_view image, Block* block, std::string* error);

// The keys of a block, in stored order.
std::vector<std::string_view> block_keys(BlockKind kind);

// The block's fields as listed: "KEY=value" (trimmed) or "KEY (unconfigured)".
std::vector<std::string> list_fields(std::string_view image, const Block& block);

// One change: a value to write, or nothing to restore the unconfigured form.
struct Edit {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const Edit&) const = default;
};

// Refuses unknown keys, values over 40 characters and values holding F9h.
bool check_edits(const Block& block, const std::vector<Edit>& edits, std::string* error);
// Applies checked edits, in order.
void apply_edits(std::string* image, const Block& block, const std::vector<Edit>& edits);

// Fills VOKTERM's seal record: magic, the image's size, the block's offset.
bool seal_block(std::string* image, const Block& block, std::string* error);

// The command line: FILE, then KEY=VALUE, "--clear KEY" and "--seal" in any mix.
struct Request {
  std::string file;
  bool seal = false;
  std::vector<Edit> edits;
  std::string error;  // a usage error; nothing is done then
};
Request parse_args(const std::vector<std::string>& args);

// Writes a new copy beside the file and renames it into place, keeping the
// mode bits; works on a running executable, which Linux will not let us write.
bool replace_file(const std::string& path, std::string_view contents, std::string* error);

int vokpatch_main(int argc, char** argv);

}  // namespace vokpatch
