#include "tester/kinds.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "common/names.h"
#include "host/disk.h"
#include "host/dos_error.h"
#include "tester/config.h"
#include "tester/host_kinds.h"

namespace vok {

namespace {

// The archiver table. Every blank of a command belongs to these literals.
// clang-format off
constexpr KindCommands kTable[] = {
    // kind   CRC test                 expansion                   removal                  addition
    //        comment stripping: tool and switch, after the file; new comment: form, tool and switch, before HEADFILE
    {"zip", {Tool::kUnzip, " -t "},  {Tool::kUnzip, " -d "},     {Tool::kZip, " -d "},    {Tool::kZip, " -a "},
            {Tool::kZip, " -z "},   " > nul",    NewCommentForm::kShellFromFile,   {Tool::kZip, " -z "}, "<"},
    {"arj", {Tool::kArj, " t "},     {Tool::kArj, " x -y "},     {Tool::kArj, " d "},     {Tool::kArj, " a -e "},
            {Tool::kArj, " c "},    " -z > nul", NewCommentForm::kProgramWithFile, {Tool::kArj, " c "}, " -z"},
    {"pak", {Tool::kPak, " t "},     {Tool::kPak, " e /wn "},    {Tool::kPak, " d "},     {Tool::kPak, " a /wn "},
            {Tool::kPak, " h "},    " > nul",    NewCommentForm::kStripAgain},
    {"arc", {Tool::kUnarc, " -t "},  {Tool::kUnarc, " -rx "},    {Tool::kArc, " d "},     {Tool::kArc, " a "},
            {Tool::kArc, " x "},    " > nul",    NewCommentForm::kStripAgain},
    {"lha", {Tool::kLha, " t "},     {Tool::kLha, " x "},        {Tool::kLha, " d "},     {Tool::kLha, " a "}},
    {"hyp", {Tool::kHyper, " -v "},  {Tool::kHyper, " -xpo "},   {Tool::kHyper, " -d "},  {Tool::kHyper, " -a "}},
    {"td0", {Tool::kTdchk, " -t "}},
    {"gif", {Tool::kGif, " -t "}},
    // Kinds the DOS tester did not know: tested and extracted, no comment.
    {"7z",  {Tool::k7z, " t "},      {Tool::k7z, " x "}},
    {"rar", {Tool::kRar, " t "},     {Tool::kRar, " x "}},
    {"tar", {Tool::kTar, " t "},     {Tool::kTar, " x "}},
    {"cab", {Tool::kCab, " t "},     {Tool::kCab, " x "}},
};
// clang-format on

constexpr KindCommands kNoKind{"non"};

// A setting counts when the first occurrence of `ext` begins past `after`
// (positions counted from 1).
bool counts(const std::string& setting, std::string_view ext, size_t after) {
  size_t at = setting.find(ext);
  return at != std::string::npos && at + 1 > after;
}

bool at(std::string_view s, size_t offset, std::string_view bytes) {
  return s.size() >= offset + bytes.size() && s.compare(offset, bytes.size(), bytes) == 0;
}

bool byte_is(std::string_view s, size_t offset, unsigned char b) {
  return s.size() > offset && static_cast<unsigned char>(s[offset]) == b;
}

// The last two or four bytes; a tail shorter than asked matches nothing.
bool tail_is(std::string_view tail, std::string_view bytes) {
  return tail.size() >= bytes.size() &&
         tail.compare(tail.size() - bytes.size(), bytes.size(), bytes) == 0;
}

// The path a host setting names, kept where the callers' references stay good.
const std::string& host_path(const TesterConfig& c, std::string_view kind) {
  static std::string paths[std::size(kHostToolRules)];
  for (size_t i = 0; i < std::size(kHostToolRules); ++i) {
    if (kHostToolRules[i].kind == kind) return paths[i] = host_tool(c, kHostToolRules[i]).path;
  }
  static const std::string none;
  return none;
}

// The kinds beyond the DOS table, by their signatures alone.
std::string_view host_kind(std::string_view head) {
  if (at(head, 0, {"7z\xbc\xaf\x27\x1c", 6})) return "7z";
  if (at(head, 0, {"Rar!\x1a\x07\x00", 7}) || at(head, 0, {"Rar!\x1a\x07\x01\x00", 8}))
    return "rar";
  if (at(head, 0, {"MSCF\0\0\0\0", 8})) return "cab";
  // gzip with deflate and no reserved flag; bzip2 with a block or the end of
  // an empty stream; xz; a POSIX or GNU tar header.
  if (at(head, 0, "\x1f\x8b\x08") && head.size() > 3 && (head[3] & 0xe0) == 0) return "tar";
  if (at(head, 0, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9' &&
      (at(head, 4, "1AY&SY") || at(head, 4, "\x17rE8P\x90")))
    return "tar";
  static constexpr std::string_view kXz{"\xfd\x37\x7a\x58\x5a\x00", 6};  // FD "7zXZ" 00
  if (at(head, 0, kXz)) return "tar";
  if (at(head, 257, "ustar")) return "tar";
  return {};
}

}  // namespace

const KindCommands& commands_for(std::string_view kind) {
  for (const KindCommands& k : kTable) {
    if (k.kind == kind) return k;
  }
  return kNoKind;
}

const std::string& tool_path(const TesterConfig& c, Tool tool) {
  static const std::string none;
  switch (tool) {
    case Tool::kZip:
      return c.ZIPPATH;
    case Tool::kUnzip:
      return c.UNZIPPATH;
    case Tool::kArj:
      return c.ARJPATH;
    case Tool::kPak:
      return c.PAKPATH;
    case Tool::kArc:
      return c.ARCPATH;
    case Tool::kUnarc:
      return c.UNARCPATH;
    case Tool::kLha:
      return c.LHAPATH;
    case Tool::kHyper:
      return c.HYPERPATH;
    case Tool::kTdchk:
      return c.TDCHKPATH;
    case Tool::kGif:
      return c.GIFPATH;
    case Tool::k7z:
      return host_path(c, "7z");
    case Tool::kRar:
      return host_path(c, "rar");
    case Tool::kTar:
      return host_path(c, "tar");
    case Tool::kCab:
      return host_path(c, "cab");
    case Tool::kNone:
      break;
  }
  return none;
}

std::string tool_args(const ToolCommand& cmd, std::string_view file) {
  return std::string(cmd.sw) + for_command(file);
}

std::string strip_command(const TesterConfig& c, std::string_view kind, std::string_view file) {
  const KindCommands& k = commands_for(kind);
  if (k.strip.tool == Tool::kNone) return {};
  return "echo " + std::string(kCommentStamp) + "|" + tool_path(c, k.strip.tool) +
         std::string(k.strip.sw) + for_command(file) + std::string(k.strip_after);
}

namespace {

// An LHA method id at bytes 2 to 6: "-lh?-", "-lz?-" or "-pm?-".
bool lha_method_at(std::string_view s, size_t offset) {
  return (at(s, offset + 2, "-lh") || at(s, offset + 2, "-lz") || at(s, offset + 2, "-pm")) &&
         byte_is(s, offset + 6, '-');
}

// A whole LHA header at `offset` whose own check holds: the checksum of a
// level 0 or 1 header, the extension chain of a level 2 one.
bool lha_header_at(std::string_view s, size_t offset) {
  if (!lha_method_at(s, offset) || s.size() < offset + 26) return false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[offset + k]); };
  const unsigned level = b(20);
  if (level <= 1) {
    const size_t size = b(0);
    if (size < 22 || s.size() < offset + 2 + size) return false;
    unsigned sum = 0;
    for (size_t k = 2; k < 2 + size; ++k) sum += b(k);
    return (sum & 0xFF) == b(1);
  }
  if (level == 2) {
    // Each extension ends with the size of the next; the last size is 0.
    // Some writers pad the header by one byte.
    const size_t total = b(0) | (b(1) << 8);
    size_t next_at = 24;
    for (;;) {
      if (next_at + 2 > total || s.size() < offset + next_at + 2) return false;
      const size_t next = b(next_at) | (b(next_at + 1) << 8);
      if (next == 0) break;
      if (next < 3) return false;
      next_at += next;
    }
    return next_at + 2 == total || next_at + 3 == total;
  }
  return false;
}

// The code a self-extractor of another machine begins with: an Amiga hunk
// file, an ELF program, an OS-9 module, an Atari program.
bool program_stub(std::string_view head) {
  return at(head, 0, std::string_view("\x00\x00\x03\xf3", 4)) || at(head, 0, "\177ELF") ||
         at(head, 0, "\x87\xcd") || at(head, 0, "\x60\x1a");
}

// lhasa finds an archive behind any program's code: the first whole header.
bool lha_behind_stub(std::string_view head) {
  for (size_t i = 0; i + 26 <= head.size(); ++i) {
    if (head[i + 2] == '-' && lha_header_at(head, i)) return true;
  }
  return false;
}

}  // namespace

// Every test that reads past kFrontBytes needs MZ or a stub at the front
// (the self-extractors, the search behind a stub); every test of the tail
// needs 1Ah, 60h EAh or MZ there.
bool needs_whole_head(std::string_view front) {
  return at(front, 0, "MZ") || program_stub(front);
}

bool needs_tail(std::string_view front) {
  return at(front, 0, "MZ") || at(front, 0, "\x60\xea") || byte_is(front, 0, 0x1a);
}

Recognition recognise_bytes(std::string_view path, int64_t size, std::string_view head,
                            std::string_view tail, bool host_kinds) {
  static constexpr std::string_view kPk = "PK\x03\x04";
  static constexpr std::string_view kMz = "MZ";
  static constexpr std::string_view kArjEnd{"\x60\xea\x00\x00", 4};
  static constexpr std::string_view kPakEnd{"\xfe\x00", 2};
  Recognition r;
  if (size > 0) {
    const bool mz = at(head, 0, kMz);
    // Below the table's floor of 100 bytes only what a kit tool reads counts,
    // and a lone 1Ah (the end of a DOS text) is no ARC: an entry must follow.
    const bool small = size <= 100;
    const unsigned char method = head.size() > 1 ? static_cast<unsigned char>(head[1]) : 0;
    const bool arc_entry = !small || (size >= 25 && method >= 1 && method <= 11);
    // Every matching test overwrites the kind: the last one decides.
    if (byte_is(head, 0, 0x1a) && arc_entry) r.kind = "arc";  // 1
    if (at(head, 0, kPk) && (!small || size >= 30)) {         // 2
      r.kind = "zip";
      if (byte_is(head, 7, 0x20) || byte_is(head, 7, 0x02)) r.av_mark = true;
    }
    if (size > 12791 && mz && at(head, 12784, kPk)) {  // 3: self-extracting ZIP
      r.kind = "zip";
      if (byte_is(head, 12791, 0x20)) r.av_mark = true;
    }
    if (size > 15570 && mz && at(head, 15563, kPk)) {  // 4
      r.kind = "zip";
      if (byte_is(head, 15569, 0x02)) r.av_mark = true;
    }
    if (size > 15776 && mz && at(head, 15769, kPk)) {  // 5
      r.kind = "zip";
      if (byte_is(head, 15775, 0x02)) r.av_mark = true;
    }
    if (at(head, 0, "\x60\xea") && tail_is(tail, kArjEnd)) r.kind = "arj";  // 6
    if (mz && tail_is(tail, kArjEnd)) r.kind = "arj";                       // 7
    // No kit tool reads HYPER: below the floor it stays unrecognised.
    if (!small && byte_is(head, 0, 0x1a) && byte_is(head, 3, 0x25)) r.kind = "hyp";     // 8
    if (byte_is(head, 0, 0x1a) && arc_entry && tail_is(tail, kPakEnd)) r.kind = "pak";  // 9
    if (size > 2698 && mz && byte_is(head, 2698, 0x1a) && tail_is(tail, kPakEnd))       // 10
      r.kind = "pak";
    // LHA's whole family of method ids, LArc's and PMarc's among them.
    if (lha_method_at(head, 0)) r.kind = "lha";     // 11
    if (mz && at(head, 36, "LHA")) r.kind = "lha";  // 12
    // A self-extractor whose stub no test above knows (another DOS one, or
    // one of another machine): the whole header behind it decides.
    if (r.kind == "non" && (mz || program_stub(head)) && lha_behind_stub(head)) r.kind = "lha";
  }
  if (r.kind == "non" && host_kinds) {
    if (std::string_view k = host_kind(head); !k.empty()) r.kind = k;
  }
  if (r.kind == "non") {
    // Anywhere in the path, exactly these four forms; the last found wins.
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {".TD0", "td0"}, {".GIF", "gif"}, {".td0", "td0"}, {".gif", "gif"}};
    for (const auto& [text, kind] : kNames) {
      if (path.find(text) != std::string_view::npos) r.kind = kind;
    }
  }
  return r;
}

bool tool_rule_met(const ToolRule& rule, const std::string& setting) {
  return counts(setting, rule.ext, rule.after);
}

bool tools_configured(const TesterConfig& c, std::string_view kind) {
  if (const HostToolRule* h = host_tool_rule(kind)) return host_tool_configured(c, *h);
  bool any = false;
  for (const ToolRule& r : kToolRules) {
    if (r.kind != kind) continue;
    if (!tool_rule_met(r, config_value(c, r.key))) return false;
    any = true;
  }
  return any;
}

Outcome recognise_kind(RunState& run, std::string_view path, bool* testable,
                       std::unique_ptr<host::LookedFile>* held, bool listed_regular) {
  *testable = false;
  // The two directory entries only: on the host a name beginning with "."
  // is a file like any other, and an archive hidden behind one is still read.
  if (path == "." || path == "..") return Outcome::go_on();
  run.kind = "non";
  host::Disk& disk = *run.disk;
  // Attributes cleared to archive alone (a refusal is ignored) and the file
  // opened; the clearing is done once the kind is known, so that a file about
  // to go is spared what its delete does not need. Only the front and the
  // last four bytes are read: an upload of any size costs the same. Links and
  // FIFOs read as empty files (host layer).
  std::unique_ptr<host::LookedFile> f;
  uint16_t err = disk.open_look(path, listed_regular, &f);
  int64_t size = 0;
  if (err == 0) err = f->size(&size);
  std::string head, tail;
  // Every size is read: the kinds beyond the DOS table and small archives.
  // The front first; the rest of the head and the tail only where a test
  // that the front leaves open reads them.
  auto read_exactly = [&](int64_t at, char* buf, size_t n) {
    size_t got = 0;
    uint16_t e = f->read_at(at, buf, n, &got);
    return e == 0 && got != n ? static_cast<uint16_t>(host::kDosReadPastEnd) : e;
  };
  if (err == 0 && size > 0) {
    const int64_t whole = std::min(size, kHeadBytes);
    head.resize(static_cast<size_t>(std::min(size, kFrontBytes)));
    err = read_exactly(0, head.data(), head.size());
    if (err == 0 && whole > kFrontBytes && needs_whole_head(head)) {
      head.resize(static_cast<size_t>(whole));
      err = read_exactly(kFrontBytes, head.data() + kFrontBytes, head.size() - kFrontBytes);
    }
    if (err == 0) {
      const int64_t n = std::min<int64_t>(size, 4);
      if (size <= static_cast<int64_t>(head.size())) {
        tail = head.substr(head.size() - static_cast<size_t>(n));  // the front holds the end too
      } else if (needs_tail(head)) {
        tail.resize(static_cast<size_t>(n));
        err = read_exactly(size - n, tail.data(), tail.size());
      }
    }
  }
  if (err != 0) {
    if (f) f->clear();  // the clearing came before the reading
    return Outcome::io_error(err);
  }
  Recognition r = recognise_bytes(path, size, head, tail, host_kinds_on());
  run.kind = r.kind;
  if (r.av_mark) run.av_present = "Y";
  *testable = tools_configured(cfg, run.kind);
  if (held != nullptr)
    *held = std::move(f);
  else
    f->clear();
  return Outcome::go_on();
}

}  // namespace vok
