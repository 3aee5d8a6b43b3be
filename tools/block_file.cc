#include "tools/block_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/config_field.h"
#include "common/seal_record.h"
#include "common/version.h"

namespace vokpatch {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the ELF headers and the seal record are read and written in host order");

constexpr size_t kTesterBlockSize = vok::kTesterKeys.size() * vok::kFieldSize;

// Bounds check without overflow: [off, off + len) lies inside an image of n bytes.
bool inside(uint64_t off, uint64_t len, size_t n) {
  return off <= n && len <= n - off;
}

template <typename T>
T read_at(std::string_view image, uint64_t off) {
  T v;
  std::memcpy(&v, image.data() + off, sizeof v);
  return v;
}

std::string key_list(BlockKind kind) {
  std::string s;
  for (std::string_view k : block_keys(kind)) {
    if (!s.empty()) s += ' ';
    s += k;
  }
  return s;
}

}  // namespace

std::vector<std::string_view> block_keys(BlockKind kind) {
  if (kind == BlockKind::kTester) return {vok::kTesterKeys.begin(), vok::kTesterKeys.end()};
  return {vok::kAssistantKeys.begin(), vok::kAssistantKeys.end()};
}

bool find_block(std::string_view image, Block* block, std::string* error) {
  const size_t n = image.size();
  if (n < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    *error = "not an ELF file";
    return false;
  }
  auto eh = read_at<Elf64_Ehdr>(image, 0);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    *error = "not a 64-bit little-endian ELF file";
    return false;
  }
  if (eh.e_shoff == 0 || eh.e_shentsize < sizeof(Elf64_Shdr) ||
      !inside(eh.e_shoff, sizeof(Elf64_Shdr), n)) {
    *error = "no section headers, so no .vokcfg section";
    return false;
  }
  // Large counts and string-table indexes live in section 0 (ELF's escape).
  auto sh0 = read_at<Elf64_Shdr>(image, eh.e_shoff);
  uint64_t count = eh.e_shnum ? eh.e_shnum : sh0.sh_size;
  uint64_t strndx = eh.e_shstrndx == SHN_XINDEX ? sh0.sh_link : eh.e_shstrndx;
  if (count == 0 || count > n / eh.e_shentsize || !inside(eh.e_shoff, count * eh.e_shentsize, n) ||
      strndx >= count) {
    *error = "malformed section headers";
    return false;
  }
  auto section = [&](uint64_t i) {
    return read_at<Elf64_Shdr>(image, eh.e_shoff + i * eh.e_shentsize);
  };
  Elf64_Shdr strtab = section(strndx);
  if (strtab.sh_type == SHT_NOBITS || !inside(strtab.sh_offset, strtab.sh_size, n)) {
    *error = "malformed section name table";
    return false;
  }
  std::string_view names = image.substr(strtab.sh_offset, strtab.sh_size);
  const std::string_view wanted = vok::kBlockSection;

  int found = 0;
  Elf64_Shdr cfg{};
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.size()) continue;
    std::string_view name = names.substr(sh.sh_name);
    name = name.substr(0, name.find('\0'));
    if (name != wanted) continue;
    ++found;
    cfg = sh;
  }
  if (found == 0) {
    *error = "no " + std::string(wanted) + " section";
    return false;
  }
  if (found > 1) {
    *error = "more than one " + std::string(wanted) + " section";
    return false;
  }
  if (cfg.sh_type == SHT_NOBITS || !inside(cfg.sh_offset, cfg.sh_size, n)) {
    *error = "the " + std::string(wanted) + " section has no bytes in the file";
    return false;
  }
  if (cfg.sh_size == kTesterBlockSize) {
    block->kind = BlockKind::kTester;
  } else if (cfg.sh_size >= kAssistantFieldsSize && cfg.sh_size < kTesterBlockSize) {
    block->kind = BlockKind::kAssistant;
  } else {
    *error = "the " + std::string(wanted) + " section is " + std::to_string(cfg.sh_size) +
             " bytes: neither VOKQUO's block (1134 bytes) nor VOKTERM's (168 bytes and its seal)";
    return false;
  }
  block->offset = cfg.sh_offset;
  block->size = cfg.sh_size;
  std::vector<std::string_view> keys = block_keys(block->kind);
  for (size_t k = 0; k < keys.size(); ++k) {
    auto len = static_cast<uint8_t>(image[block->offset + k * vok::kFieldSize]);
    if (len != vok::kFieldLength) {
      *error = "malformed block: field " + std::to_string(k + 1) + " (" + std::string(keys[k]) +
               ") has length byte " + std::to_string(len) + ", not 41";
      return false;
    }
  }
  return true;
}

std::vector<std::string> list_fields(std::string_view image, const Block& block) {
  std::vector<std::string> out;
  std::vector<std::string_view> keys = block_keys(block.kind);
  for (size_t k = 0; k < keys.size(); ++k) {
    std::string_view field = image.substr(block.offset + k * vok::kFieldSize, vok::kFieldSize);
    vok::FieldBytes built = vok::unconfigured_field(keys[k]);
    if (std::memcmp(field.data(), built.data(), built.size()) == 0) {
      out.push_back(std::string(keys[k]) + " (unconfigured)");
    } else {
      out.push_back(std::string(keys[k]) + "=" + vok::trim_field(field.substr(1)));
    }
  }
  return out;
}

bool check_edits(const Block& block, const std::vector<Edit>& edits, std::string* error) {
  std::vector<std::string_view> keys = block_keys(block.kind);
  for (const Edit& e : edits) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == e.key;
    if (!known) {
      *error = "unknown key \"" + e.key + "\"; this block knows " + key_list(block.kind);
      return false;
    }
    if (!e.value) continue;
    if (e.value->size() > vok::kFieldValueMax) {
      *error = "the value for " + e.key + " is " + std::to_string(e.value->size()) +
               " characters long; at most 40 fit";
      return false;
    }
    if (e.value->find(vok::kFieldFill) != std::string::npos) {
      *error = "the value for " + e.key + " holds the byte F9h, which would be read as fill";
      return false;
    }
  }
  return true;
}

void apply_edits(std::string* image, const Block& block, const std::vector<Edit>& edits) {
  std::vector<std::string_view> keys = block_keys(block.kind);
  for (const Edit& e : edits) {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != e.key) continue;
      vok::FieldBytes f =
          e.value ? vok::configured_field(*e.value) : vok::unconfigured_field(keys[k]);
      std::memcpy(image->data() + block.offset + k * vok::kFieldSize, f.data(), f.size());
    }
  }
}

bool seal_block(std::string* image, const Block& block, std::string* error) {
  if (block.kind != BlockKind::kAssistant ||
      block.size < kAssistantFieldsSize + sizeof(vok::SealRecord)) {
    *error =
        "this block has no room for a seal record (VOKTERM's block has 168 bytes of fields "
        "and a 24-byte record behind them)";
    return false;
  }
  vok::SealRecord seal;
  std::memcpy(seal.magic, vok::kSealMagic, sizeof seal.magic);
  seal.expected_size = image->size();
  seal.block_offset = block.offset;
  std::memcpy(image->data() + block.offset + kAssistantFieldsSize, &seal, sizeof seal);
  return true;
}

Request parse_args(const std::vector<std::string>& args) {
  Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--seal") {
      r.seal = true;
    } else if (a == "--clear") {
      if (i + 1 >= args.size()) {
        r.error = "--clear needs a KEY";
        return r;
      }
      r.edits.push_back({args[++i], std::nullopt});
    } else if (a.starts_with("--")) {
      r.error = "unknown option " + a;
      return r;
    } else if (r.file.empty()) {
      r.file = a;
    } else {
      size_t eq = a.find('=');
      if (eq == std::string::npos) {
        r.error = "\"" + a + "\" is not KEY=VALUE";
        return r;
      }
      r.edits.push_back({a.substr(0, eq), a.substr(eq + 1)});
    }
  }
  if (r.file.empty()) r.error = "no FILE given";
  return r;
}

bool replace_file(const std::string& path, std::string_view contents, std::string* error) {
  // Through a symlink the file it names is the one to replace.
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) {
    *error = "cannot find " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string target = real;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    *error = "cannot stat " + target + ": " + std::strerror(errno);
    return false;
  }
  size_t slash = target.rfind('/');
  std::string tmp = target.substr(0, slash + 1) + ".vokpatch.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a new copy beside " + target + ": " + std::strerror(errno);
    return false;
  }
  int err = 0;
  for (std::string_view rest = contents; !rest.empty() && !err;) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    *error = "cannot write " + target + ": " + std::strerror(err);
    return false;
  }
  return true;
}

namespace {

bool read_file(const std::string& path, std::string* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fd < 0 ? std::string(std::strerror(errno)) : "not a regular file";
    if (fd >= 0) ::close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

int fail(const std::string& file, const std::string& why) {
  std::fprintf(stderr, "vokpatch: %s: %s; nothing was changed\n", file.c_str(), why.c_str());
  return 1;
}

}  // namespace

int vokpatch_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("vokpatch %.*s\n", static_cast<int>(vok::kVersion.size()), vok::kVersion.data());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    std::printf(
        "Usage: vokpatch FILE                      list the settings fields\n"
        "       vokpatch FILE KEY=VALUE ... [--clear KEY] ...\n"
        "       vokpatch --seal FILE               fill VOKTERM's seal record\n"
        "FILE is VOKQUO.EXE or VOKTERM.EXE; values hold at most 40 characters.\n");
    return 0;
  }
  Request req = parse_args(args);
  if (!req.error.empty()) {
    std::fprintf(stderr,
                 "vokpatch: %s\n"
                 "usage: vokpatch FILE                      list the settings fields\n"
                 "       vokpatch FILE KEY=VALUE ... [--clear KEY] ...\n"
                 "       vokpatch --seal FILE               fill VOKTERM's seal record\n",
                 req.error.c_str());
    return 2;
  }
  std::string image, error;
  if (!read_file(req.file, &image, &error)) return fail(req.file, "cannot read it: " + error);
  Block block;
  if (!find_block(image, &block, &error)) return fail(req.file, error);

  if (req.edits.empty() && !req.seal) {
    for (const std::string& line : list_fields(image, block)) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (!check_edits(block, req.edits, &error)) return fail(req.file, error);
  apply_edits(&image, block, req.edits);
  if (req.seal && !seal_block(&image, block, &error)) return fail(req.file, error);
  if (!replace_file(req.file, image, &error)) return fail(req.file, error);
  return 0;
}

}  // namespace vokpatch
