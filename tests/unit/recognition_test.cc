#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tester/config.h"
#include "tester/kinds.h"

namespace vok {
namespace {

// A file of `size` bytes (zeros), with bytes placed at offsets; a negative
// offset counts from the end.
std::string bytes(int64_t size, const std::map<int64_t, std::string>& at = {}) {
  std::string s(static_cast<size_t>(size), '\0');
  for (const auto& [off, b] : at) {
    int64_t o = off < 0 ? size + off : off;
    s.replace(static_cast<size_t>(o), b.size(), b);
  }
  return s;
}

Recognition recognise(const std::string& data, const std::string& path = "C:\\UP\\FILE.DAT") {
  std::string head = data.substr(0, static_cast<size_t>(kHeadBytes));
  std::string tail = data.size() >= 4 ? data.substr(data.size() - 4) : data;
  return recognise_bytes(path, static_cast<int64_t>(data.size()), head, tail);
}

const std::string kPk = "PK\x03\x04";
const std::string kArjEnd{"\x60\xea\x00\x00", 4};
const std::string kPakEnd{"\xfe\x00", 2};

TEST(Recognition, SignatureTable) {
  struct Case {
    const char* what;
    std::string data;
    const char* kind;
    bool av;
  } cases[] = {
      {"zip at 100 bytes", bytes(100, {{0, kPk}}), "zip", false},
      {"zip needs a whole local header", bytes(29, {{0, kPk}}), "non", false},
      {"zip at 101", bytes(101, {{0, kPk}}), "zip", false},
      {"zip AV mark 02", bytes(101, {{0, kPk}, {7, "\x02"}}), "zip", true},
      {"zip AV mark 20", bytes(101, {{0, kPk}, {7, "\x20"}}), "zip", true},
      {"zip other byte 7", bytes(101, {{0, kPk}, {7, "\x03"}}), "zip", false},
      {"arc", bytes(101, {{0, "\x1a"}}), "arc", false},
      {"small arc with an entry", bytes(60, {{0, "\x1a\x02"}}), "arc", false},
      {"a lone 1A ending a DOS text is no arc", bytes(1, {{0, "\x1a"}}), "non", false},
      {"small 1A without an arc method", bytes(100, {{0, "\x1a"}}), "non", false},
      {"small pak", bytes(60, {{0, "\x1a\x0a"}, {-2, kPakEnd}}), "pak", false},
      {"no small hyp: no kit tool reads it", bytes(60, {{0, "\x1a\x02\x00%"}}), "arc", false},
      {"small arj", bytes(40, {{0, "\x60\xea"}, {-4, kArjEnd}}), "arj", false},
      {"1A ending FE 00 is pak", bytes(200, {{0, "\x1a"}, {-2, kPakEnd}}), "pak", false},
      {"1A with % is hyp", bytes(200, {{0, "\x1a"}, {3, "%"}}), "hyp", false},
      {"1A, % and FE 00: pak wins", bytes(200, {{0, "\x1a"}, {3, "%"}, {-2, kPakEnd}}), "pak",
       false},
      {"sfx zip 3 at 12791", bytes(12791, {{0, "MZ"}, {12784, kPk}}), "non", false},
      {"sfx zip 3 at 12792", bytes(12792, {{0, "MZ"}, {12784, kPk}}), "zip", false},
      {"sfx zip 3 mark 20", bytes(12792, {{0, "MZ"}, {12784, kPk}, {12791, "\x20"}}), "zip", true},
      {"sfx zip 3 mark 02 is none", bytes(12792, {{0, "MZ"}, {12784, kPk}, {12791, "\x02"}}), "zip",
       false},
      {"sfx zip 3 needs MZ", bytes(12792, {{0, "MX"}, {12784, kPk}}), "non", false},
      {"sfx zip 4 at 15570", bytes(15570, {{0, "MZ"}, {15563, kPk}}), "non", false},
      {"sfx zip 4 at 15571", bytes(15571, {{0, "MZ"}, {15563, kPk}}), "zip", false},
      {"sfx zip 4 mark", bytes(15571, {{0, "MZ"}, {15563, kPk}, {15569, "\x02"}}), "zip", true},
      {"sfx zip 5 at 15776", bytes(15776, {{0, "MZ"}, {15769, kPk}}), "non", false},
      {"sfx zip 5 at 15777", bytes(15777, {{0, "MZ"}, {15769, kPk}}), "zip", false},
      {"sfx zip 5 mark", bytes(15777, {{0, "MZ"}, {15769, kPk}, {15775, "\x02"}}), "zip", true},
      {"sfx zip 5 mark 20 is none", bytes(15777, {{0, "MZ"}, {15769, kPk}, {15775, "\x20"}}), "zip",
       false},
      {"arj", bytes(101, {{0, "\x60\xea"}, {-4, kArjEnd}}), "arj", false},
      {"arj needs its end", bytes(101, {{0, "\x60\xea"}, {-4, std::string("\x60\xea\x00\x01", 4)}}),
       "non", false},
      {"sfx arj", bytes(101, {{0, "MZ"}, {-4, kArjEnd}}), "arj", false},
      {"sfx zip with arj end: arj wins, mark stays",
       bytes(12800, {{0, "MZ"}, {12784, kPk}, {12791, "\x20"}, {-4, kArjEnd}}), "arj", true},
      {"sfx pak at 2698", bytes(2698, {{0, "MZ"}, {-2, kPakEnd}}), "non", false},
      {"sfx pak", bytes(2701, {{0, "MZ"}, {2698, "\x1a"}, {-2, kPakEnd}}), "pak", false},
      {"sfx pak needs 1A", bytes(2701, {{0, "MZ"}, {-2, kPakEnd}}), "non", false},
      {"lha", bytes(101, {{2, "-lh5-"}}), "lha", false},
      {"lha, byte 5 anything", bytes(101, {{2, "-lhX-"}}), "lha", false},
      {"lha needs byte 6", bytes(101, {{2, "-lh5x"}}), "non", false},
      {"larc lz5", bytes(101, {{2, "-lz5-"}}), "lha", false},
      {"larc lzs", bytes(101, {{2, "-lzs-"}}), "lha", false},
      {"lz4 stored", bytes(101, {{2, "-lz4-"}}), "lha", false},
      {"pmarc pm0", bytes(101, {{2, "-pm0-"}}), "lha", false},
      {"pmarc pm2", bytes(101, {{2, "-pm2-"}}), "lha", false},
      {"pmarc pms", bytes(101, {{2, "-pms-"}}), "lha", false},
      {"no other family", bytes(101, {{2, "-xx0-"}}), "non", false},
      {"small lha", bytes(90, {{2, "-lh5-"}}), "lha", false},
      {"sfx lha", bytes(101, {{0, "MZ"}, {36, "LHA"}}), "lha", false},
      {"sfx lha beats sfx zip", bytes(12792, {{0, "MZ"}, {36, "LHA"}, {12784, kPk}}), "lha", false},
      {"plain program", bytes(20000, {{0, "MZ"}}), "non", false},
      {"empty", "", "non", false},
  };
  for (const Case& c : cases) {
    Recognition r = recognise(c.data);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.av_mark, c.av) << c.what;
  }
}

TEST(Recognition, KindsBeyondTheDosTable) {
  struct Case {
    const char* what;
    std::string data;
    const char* kind;
  } cases[] = {
      {"7z", bytes(40, {{0, std::string("7z\xbc\xaf\x27\x1c", 6)}}), "7z"},
      {"rar 4", bytes(30, {{0, std::string("Rar!\x1a\x07\x00", 7)}}), "rar"},
      {"rar 5", bytes(30, {{0, std::string("Rar!\x1a\x07\x01\x00", 8)}}), "rar"},
      {"rar other version", bytes(30, {{0, std::string("Rar!\x1a\x07\x02\x00", 8)}}), "non"},
      {"cab", bytes(60, {{0, std::string("MSCF\0\0\0\0", 8)}}), "cab"},
      {"gzip", bytes(30, {{0, "\x1f\x8b\x08"}}), "tar"},
      {"gzip reserved flag", bytes(30, {{0, "\x1f\x8b\x08\x20"}}), "non"},
      {"gzip other method", bytes(30, {{0, "\x1f\x8b\x07"}}), "non"},
      {"bzip2", bytes(30, {{0, "BZh91AY&SY"}}), "tar"},
      {"bzip2 empty", bytes(30, {{0, "BZh9\x17rE8P\x90"}}), "tar"},
      {"BZh text", bytes(30, {{0, "BZh9 and more"}}), "non"},
      {"xz",
       bytes(30, {{0, std::string("\xfd"
                                  "7zXZ\0",
                                  6)}}),
       "tar"},
      {"ustar", bytes(1024, {{257, "ustar"}}), "tar"},
      {"ustar cut short", bytes(260, {{257, "ust"}}), "non"},
      // The DOS table comes first: an arc header stays an ARC.
      {"1A before a ustar", bytes(600, {{0, "\x1a"}, {257, "ustar"}}), "arc"},
  };
  for (const Case& c : cases) {
    std::string head = c.data.substr(0, static_cast<size_t>(kHeadBytes));
    std::string tail = c.data.size() >= 4 ? c.data.substr(c.data.size() - 4) : c.data;
    EXPECT_EQ(
        recognise_bytes("C:\\UP\\X.DAT", static_cast<int64_t>(c.data.size()), head, tail).kind,
        c.kind)
        << c.what;
    // Turned off, each is what it was to the DOS tester.
    EXPECT_EQ(
        recognise_bytes("C:\\UP\\X.DAT", static_cast<int64_t>(c.data.size()), head, tail, false)
            .kind,
        std::string(c.kind) == "arc" ? "arc" : "non")
        << c.what;
  }
}

// A level-0 LHA header for "A.TXT" (stored, 3 bytes) and its data.
std::string lha_member(bool good_sum) {
  std::string body = "-lh0-";
  body += std::string("\x03\0\0\0\x03\0\0\0\0\0\x21\x52\x20\x00\x05", 15) + "A.TXT" + "ab";
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  std::string h(1, static_cast<char>(body.size()));
  h += static_cast<char>(good_sum ? sum & 0xFF : (sum + 1) & 0xFF);
  return h + body + "abc";
}

TEST(Recognition, LhaBehindAProgramStub) {
  struct Case {
    const char* what;
    std::string stub;
    bool good_sum;
    const char* kind;
  } cases[] = {
      {"amiga hunk", std::string("\0\0\x03\xf3", 4), true, "lha"},
      {"elf", "\177ELF", true, "lha"},
      {"os-9 module", "\x87\xcd", true, "lha"},
      {"atari program", "\x60\x1a", true, "lha"},
      {"dos stub without the LHA mark", "MZ", true, "lha"},
      {"a header whose checksum fails", std::string("\0\0\x03\xf3", 4), false, "non"},
      {"a text, not a program", "text", true, "non"},
  };
  for (const Case& c : cases) {
    std::string data = c.stub + std::string(3000, '\x4e') + lha_member(c.good_sum) + '\0';
    EXPECT_EQ(recognise(data).kind, c.kind) << c.what;
  }
}

TEST(Recognition, NameForms) {
  const std::string any = bytes(50, {{0, "junk"}});
  const std::string zip = bytes(101, {{0, kPk}});
  struct Case {
    std::string path, data;
    const char* kind;
  } cases[] = {
      {"C:\\UP\\PIC.GIF", any, "gif"},
      {"C:\\UP\\PIC.gif", any, "gif"},
      {"C:\\UP\\PIC.Gif", any, "non"},
      {"C:\\UP\\PIC.gIF", any, "non"},
      {"C:\\UP\\DISK.TD0", any, "td0"},
      {"C:\\UP\\DISK.td0", any, "td0"},
      {"C:\\UP\\DISK.Td0", any, "non"},
      {"C:\\UP\\PIC.GIF", bytes(29, {{0, kPk}}), "gif"},  // too small for its signature
      {"C:\\UP\\PIC.GIF", zip, "zip"},                    // a signature beats the name
      {"C:\\PICS.GIF\\README.TXT", any, "gif"},           // anywhere in the path
      {"C:\\UP\\A.td0.GIF", any, "td0"},                  // ".td0" is sought after ".GIF"
      {"C:\\UP\\A.gif.TD0", any, "gif"},
      {"C:\\UP\\A.GIF.TD0", any, "gif"},
      {"C:\\UP\\GIF", any, "non"},
  };
  for (const Case& c : cases) EXPECT_EQ(recognise(c.data, c.path).kind, c.kind) << c.path;
}

TesterConfig unconfigured() {
  TesterConfig c;
  for (auto [field, key] : {std::pair{&c.ZIPPATH, "ZIPPATH"},
                            {&c.UNZIPPATH, "UNZIPPATH"},
                            {&c.ARJPATH, "ARJPATH"},
                            {&c.PAKPATH, "PAKPATH"},
                            {&c.ARCPATH, "ARCPATH"},
                            {&c.UNARCPATH, "UNARCPATH"},
                            {&c.LHAPATH, "LHAPATH"},
                            {&c.HYPERPATH, "HYPERPATH"},
                            {&c.TDCHKPATH, "TDCHKPATH"},
                            {&c.GIFPATH, "GIFPATH"}}) {
    *field = std::string(key) + std::string(41 - std::string(key).size(), ' ');
  }
  return c;
}

// A setting whose `ext` begins at position `pos` (counted from 1).
std::string at_pos(int pos, const char* ext) {
  return std::string(pos - 1, 'X') + ext;
}

TEST(Recognition, ToolSettingThresholds) {
  struct Case {
    const char* kind;
    std::string TesterConfig::*field;
    std::string TesterConfig::*partner;  // the other setting a kind needs, or null
    const char* ext;
    int threshold;
  } cases[] = {
      {"zip", &TesterConfig::ZIPPATH, &TesterConfig::UNZIPPATH, ".EXE", 8},
      {"zip", &TesterConfig::UNZIPPATH, &TesterConfig::ZIPPATH, ".EXE", 10},
      {"arc", &TesterConfig::ARCPATH, &TesterConfig::UNARCPATH, ".COM", 8},
      {"arc", &TesterConfig::UNARCPATH, &TesterConfig::ARCPATH, ".COM", 9},
      {"arj", &TesterConfig::ARJPATH, nullptr, ".EXE", 6},
      {"lha", &TesterConfig::LHAPATH, nullptr, ".EXE", 6},
      {"pak", &TesterConfig::PAKPATH, nullptr, ".EXE", 6},
      {"hyp", &TesterConfig::HYPERPATH, nullptr, ".EXE", 8},
      {"td0", &TesterConfig::TDCHKPATH, nullptr, ".EXE", 8},
      {"gif", &TesterConfig::GIFPATH, nullptr, ".EXE", 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.kind) + " threshold " + std::to_string(k.threshold));
    TesterConfig c = unconfigured();
    EXPECT_FALSE(tools_configured(c, k.kind));
    if (k.partner) c.*k.partner = at_pos(20, k.ext);
    c.*k.field = at_pos(k.threshold, k.ext);
    EXPECT_FALSE(tools_configured(c, k.kind)) << "at the threshold";
    c.*k.field = at_pos(k.threshold + 1, k.ext);
    EXPECT_TRUE(tools_configured(c, k.kind)) << "one past";
    std::string lower = at_pos(k.threshold + 1, k.ext);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.*k.field = lower;
    EXPECT_FALSE(tools_configured(c, k.kind)) << "small letters";
    // Only the first occurrence counts.
    c.*k.field = std::string("A") + k.ext + "\\" + at_pos(k.threshold + 1, k.ext);
    EXPECT_FALSE(tools_configured(c, k.kind)) << "first occurrence early";
    if (k.partner) {
      c.*k.field = at_pos(k.threshold + 1, k.ext);
      c.*k.partner = unconfigured().*k.partner;
      EXPECT_FALSE(tools_configured(c, k.kind)) << "partner unconfigured";
    }
  }
  TesterConfig all = unconfigured();
  all.ZIPPATH = all.UNZIPPATH = all.ARJPATH = all.GIFPATH = "K:\\KIT\\ANYTHING.EXE";
  EXPECT_FALSE(tools_configured(all, "non"));
  EXPECT_FALSE(tools_configured(all, "xyz"));
  EXPECT_TRUE(tools_configured(all, "zip"));
  // The kit's own names on a kit drive count for every kind.
  all.ARCPATH = "K:\\KIT\\ARC.COM";
  all.UNARCPATH = "K:\\KIT\\UNARC.COM";
  EXPECT_TRUE(tools_configured(all, "arc"));
  all.ARCPATH = "C:\\ARC.COM";  // position 7
  EXPECT_FALSE(tools_configured(all, "arc"));
}

TEST(ArchiverTable, CommandsOfEveryKind) {
  TesterConfig c = unconfigured();
  c.ZIPPATH = "Z";
  c.UNZIPPATH = "U";
  c.ARJPATH = "J";
  c.PAKPATH = "P";
  c.ARCPATH = "A";
  c.UNARCPATH = "N";
  c.LHAPATH = "L";
  c.HYPERPATH = "H";
  c.TDCHKPATH = "T";
  c.GIFPATH = "G";
  // The kinds the block has no field for take the stand-in beside SCANPATH.
  c.SCANPATH = "K\\SCAN.EXE";
  auto cmd = [&](const ToolCommand& t) {
    return t.tool == Tool::kNone ? std::string("-") : tool_path(c, t.tool) + tool_args(t, "F");
  };
  struct Row {
    const char* kind;
    const char *crc, *expand, *remove, *add, *strip;
  } rows[] = {
      {"zip", "U -t F", "U -d F", "Z -d F", "Z -a F",
       "echo Tested By VOK Quorvex Version 5.0|Z -z F > nul"},
      {"arj", "J t F", "J x -y F", "J d F", "J a -e F",
       "echo Tested By VOK Quorvex Version 5.0|J c F -z > nul"},
      {"pak", "P t F", "P e /wn F", "P d F", "P a /wn F",
       "echo Tested By VOK Quorvex Version 5.0|P h F > nul"},
      {"arc", "N -t F", "N -rx F", "A d F", "A a F",
       "echo Tested By VOK Quorvex Version 5.0|A x F > nul"},
      {"lha", "L t F", "L x F", "L d F", "L a F", ""},
      {"hyp", "H -v F", "H -xpo F", "H -d F", "H -a F", ""},
      {"td0", "T -t F", "-", "-", "-", ""},
      {"gif", "G -t F", "-", "-", "-", ""},
      {"non", "-", "-", "-", "-", ""},
      {"7z", "K\\7Z.EXE t F", "K\\7Z.EXE x F", "-", "-", ""},
      {"rar", "K\\UNRAR.EXE t F", "K\\UNRAR.EXE x F", "-", "-", ""},
      {"tar", "K\\TAR.EXE t F", "K\\TAR.EXE x F", "-", "-", ""},
      {"cab", "K\\UNCAB.EXE t F", "K\\UNCAB.EXE x F", "-", "-", ""},
  };
  for (const Row& r : rows) {
    const KindCommands& k = commands_for(r.kind);
    EXPECT_EQ(cmd(k.crc), r.crc) << r.kind;
    EXPECT_EQ(cmd(k.expand), r.expand) << r.kind;
    EXPECT_EQ(cmd(k.remove), r.remove) << r.kind;
    EXPECT_EQ(cmd(k.add), r.add) << r.kind;
    EXPECT_EQ(strip_command(c, r.kind, "F"), r.strip) << r.kind;
  }
  EXPECT_EQ(commands_for("zip").new_comment, NewCommentForm::kShellFromFile);
  EXPECT_EQ(commands_for("arj").new_comment, NewCommentForm::kProgramWithFile);
  EXPECT_EQ(commands_for("pak").new_comment, NewCommentForm::kStripAgain);
  EXPECT_EQ(commands_for("arc").new_comment, NewCommentForm::kStripAgain);
  EXPECT_EQ(commands_for("lha").new_comment, NewCommentForm::kNone);
  // A name that would change the command is quoted; a plain one is not.
  EXPECT_EQ(tool_args(commands_for("zip").crc, "MY FILE.ZIP"), " -t \"MY FILE.ZIP\"");
  EXPECT_EQ(tool_args(commands_for("zip").crc, "A|B.ZIP"), " -t \"A|B.ZIP\"");
}

}  // namespace
}  // namespace vok
