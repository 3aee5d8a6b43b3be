#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config_field.h"
#include "common/seal_record.h"
#include "tools/block_file.h"

namespace vokpatch {
namespace {

constexpr uint64_t kDataOffset = sizeof(Elf64_Ehdr);

struct ElfSpec {
  std::string section_name = ".vokcfg";
  uint32_t type = SHT_PROGBITS;
  unsigned char elf_class = ELFCLASS64;
  bool truncate_section = false;  // the section runs past the end of the file
};

// A minimal ELF64 file: header, the section's bytes, the name table, and the
// section headers (null, .shstrtab, the block).
std::string make_elf(const std::string& data, const ElfSpec& spec = {}) {
  std::string names = std::string("\0.shstrtab\0", 11) + spec.section_name + '\0';
  uint64_t names_off = kDataOffset + data.size();
  uint64_t sh_off = (names_off + names.size() + 7) / 8 * 8;

  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = spec.elf_class;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shoff = sh_off;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;

  Elf64_Shdr sh[3] = {};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = names_off;
  sh[1].sh_size = names.size();
  sh[2].sh_name = 11;
  sh[2].sh_type = spec.type;
  sh[2].sh_offset = kDataOffset;
  sh[2].sh_size = data.size() + (spec.truncate_section ? 1 << 20 : 0);

  std::string image(reinterpret_cast<const char*>(&eh), sizeof eh);
  image += data;
  image += names;
  image.resize(sh_off, '\0');
  image.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return image;
}

template <size_t N>
std::string built_block(const std::array<std::string_view, N>& keys, size_t extra = 0) {
  auto b = vok::unconfigured_block(keys);
  return std::string(b.begin(), b.end()) + std::string(extra, '\0');
}

std::string tester_block() {
  return built_block(vok::kTesterKeys);
}
std::string assistant_block(size_t extra = sizeof(vok::SealRecord)) {
  return built_block(vok::kAssistantKeys, extra);
}

TEST(FindBlock, TellsTheBlockBySize) {
  struct Case {
    std::string data;
    BlockKind kind;
  } cases[] = {
      {tester_block(), BlockKind::kTester},
      {assistant_block(), BlockKind::kAssistant},
      {assistant_block(0), BlockKind::kAssistant},  // fields only, no room for a seal
  };
  for (const Case& c : cases) {
    std::string image = make_elf(c.data);
    Block b;
    std::string error;
    ASSERT_TRUE(find_block(image, &b, &error)) << error;
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.offset, kDataOffset);
    EXPECT_EQ(b.size, c.data.size());
  }
}

TEST(FindBlock, RefusesWhatHoldsNoBlock) {
  std::string bad_length = tester_block();
  bad_length[5 * vok::kFieldSize] = 40;
  std::string bad_assistant = assistant_block();
  bad_assistant[3 * vok::kFieldSize] = 0;
  std::string elf32 = make_elf(tester_block(), {.elf_class = ELFCLASS32});

  struct Case {
    std::string image, error_part;
  } cases[] = {
      {"#!/bin/sh\necho not a program\n", "not an ELF file"},
      {"\x7f"
       "ELF",
       "not an ELF file"},
      {elf32, "not a 64-bit little-endian ELF file"},
      {make_elf(tester_block(), {.section_name = ".data"}), "no .vokcfg section"},
      {make_elf(tester_block(), {.section_name = ".vokcfgx"}), "no .vokcfg section"},
      {make_elf(tester_block(), {.type = SHT_NOBITS}), "no bytes in the file"},
      {make_elf(tester_block(), {.truncate_section = true}), "no bytes in the file"},
      {make_elf(std::string(100, 'x')), "is 100 bytes"},
      {make_elf(tester_block() + "x"), "is 1135 bytes"},
      {make_elf(bad_length), "field 6 (HEADFILE) has length byte 40"},
      {make_elf(bad_assistant), "field 4 (FAILINGDIR) has length byte 0"},
  };
  for (const Case& c : cases) {
    Block b;
    std::string error;
    EXPECT_FALSE(find_block(c.image, &b, &error)) << c.error_part;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  // Section headers pointing past the end of the file.
  std::string image = make_elf(tester_block());
  image.resize(image.size() - 10);
  Block b;
  std::string error;
  EXPECT_FALSE(find_block(image, &b, &error));
}

TEST(Fields, EditsListAndClearInRecordForm) {
  std::string image = make_elf(tester_block());
  const std::string pristine = image;
  Block b;
  std::string error;
  ASSERT_TRUE(find_block(image, &b, &error));

  std::vector<Edit> edits = {{"BOARDNAME", "The Test Board"},
                             {"BBSDIR", "c:\\bbs"},  // no case change
                             {"HACKLIST", ""},       // empty but configured
                             {"DATELIMIT", std::string(40, 'D')},
                             {"COMPORT", "1"},
                             {"COMPORT", std::nullopt}};  // in order: cleared again
  ASSERT_TRUE(check_edits(b, edits, &error)) << error;
  apply_edits(&image, b, edits);

  std::vector<std::string> lines = list_fields(image, b);
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "BOARDNAME=The Test Board");
  EXPECT_EQ(lines[1], "COMPORT (unconfigured)");
  EXPECT_EQ(lines[2], "BBSDIR=c:\\bbs");
  EXPECT_EQ(lines[25], "DATELIMIT=" + std::string(40, 'D'));
  EXPECT_EQ(lines[26], "HACKLIST=");

  vok::FieldBytes want = vok::configured_field("The Test Board");
  EXPECT_EQ(std::memcmp(image.data() + b.offset, want.data(), want.size()), 0);
  EXPECT_EQ(image.size(), pristine.size());

  std::vector<Edit> clear_all;
  for (std::string_view k : vok::kTesterKeys) clear_all.push_back({std::string(k), std::nullopt});
  apply_edits(&image, b, clear_all);
  EXPECT_EQ(image, pristine);
}

TEST(Fields, AssistantBlockListsItsFourKeys) {
  std::string image = make_elf(assistant_block());
  Block b;
  std::string error;
  ASSERT_TRUE(find_block(image, &b, &error));
  apply_edits(&image, b, {{"SOURCEDIR", "C:\\UP"}});
  EXPECT_EQ(list_fields(image, b),
            (std::vector<std::string>{"CONFIGURE (unconfigured)", "SOURCEDIR=C:\\UP",
                                      "PASSINDIR (unconfigured)", "FAILINGDIR (unconfigured)"}));
}

TEST(CheckEdits, RefusesBadKeysAndValues) {
  Block tester{BlockKind::kTester, kDataOffset, 1134};
  Block assistant{BlockKind::kAssistant, kDataOffset, 192};
  struct Case {
    Block block;
    Edit edit;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {tester, {"BOARDNAME", std::string(40, 'x')}, ""},
      {tester, {"BOARDNAME", std::string(41, 'x')}, "BOARDNAME is 41 characters long"},
      {tester, {"ZIPPATH", std::string(60, 'x')}, "is 60 characters long"},
      {tester,
       {"BOARDNAME",
        "A\xF9"
        "B"},
       "F9h"},
      {tester, {"boardname", "x"}, "unknown key \"boardname\"; this block knows BOARDNAME COMPORT"},
      {tester, {"SOURCEDIR", "x"}, "unknown key \"SOURCEDIR\""},
      {tester, {"NOSUCH", std::nullopt}, "unknown key"},
      {assistant, {"BOARDNAME", "x"}, "knows CONFIGURE SOURCEDIR PASSINDIR FAILINGDIR"},
      {assistant, {"FAILINGDIR", "C:\\FAIL"}, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    // Behind a good edit, so one bad edit spoils the whole call.
    std::string first(block_keys(c.block.kind)[0]);
    bool ok = check_edits(c.block, {{first, "fine"}, c.edit}, &error);
    EXPECT_EQ(ok, c.error_part.empty()) << c.edit.key << ": " << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(Seal, FillsTheRecordBehindTheFields) {
  std::string image = make_elf(assistant_block());
  Block b;
  std::string error;
  ASSERT_TRUE(find_block(image, &b, &error));
  ASSERT_TRUE(seal_block(&image, b, &error)) << error;
  vok::SealRecord seal;
  std::memcpy(&seal, image.data() + b.offset + kAssistantFieldsSize, sizeof seal);
  EXPECT_EQ(std::memcmp(seal.magic, vok::kSealMagic, 8), 0);
  EXPECT_EQ(seal.expected_size, image.size());
  EXPECT_EQ(seal.block_offset, b.offset);
  EXPECT_EQ(list_fields(image, b)[0], "CONFIGURE (unconfigured)");  // fields untouched

  for (const std::string& data : {tester_block(), assistant_block(0), assistant_block(23)}) {
    std::string other = make_elf(data);
    ASSERT_TRUE(find_block(other, &b, &error));
    const std::string before = other;
    EXPECT_FALSE(seal_block(&other, b, &error)) << data.size();
    EXPECT_EQ(other, before);
  }
}

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    Request want;
  } cases[] = {
      {{"F"}, {"F", false, {}, ""}},
      {{"F", "A=1", "--clear", "B", "C=x=y", "D="},
       {"F", false, {{"A", "1"}, {"B", std::nullopt}, {"C", "x=y"}, {"D", ""}}, ""}},
      {{"--clear", "B", "F"}, {"F", false, {{"B", std::nullopt}}, ""}},
      {{"--seal", "F"}, {"F", true, {}, ""}},
      {{"F", "--seal", "A=b c"}, {"F", true, {{"A", "b c"}}, ""}},
      {{}, {"", false, {}, "no FILE given"}},
      {{"--seal"}, {"", true, {}, "no FILE given"}},
      {{"F", "--clear"}, {"F", false, {}, "--clear needs a KEY"}},
      {{"F", "BOARDNAME"}, {"F", false, {}, "\"BOARDNAME\" is not KEY=VALUE"}},
      {{"F", "--force"}, {"F", false, {}, "unknown option --force"}},
  };
  for (const Case& c : cases) {
    Request r = parse_args(c.args);
    EXPECT_EQ(r.error, c.want.error);
    if (!c.want.error.empty()) continue;
    EXPECT_EQ(r.file, c.want.file);
    EXPECT_EQ(r.seal, c.want.seal);
    EXPECT_EQ(r.edits, c.want.edits);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vokpatch-test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ReplaceFile, KeepsModeAndReplacesTheFileBehindALink) {
  TempDir dir;
  auto file = dir.path() / "VOKQUO.EXE";
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  auto link = dir.path() / "link.exe";
  std::filesystem::create_symlink(file, link);

  std::string error;
  ASSERT_TRUE(replace_file(link.string(), "new contents", &error)) << error;
  EXPECT_EQ(slurp(file), "new contents");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  EXPECT_FALSE(replace_file((dir.path() / "missing").string(), "x", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vokpatch
