// TAR.EXE over GNU tar and the decompressor of the archive's kind (gzip,
// bzip2, xz, or none): "t FILE" tests the stream with the decompressor and
// reads every header with tar, "x FILE" extracts into the current directory.
//
// A sound stream that holds no tar is one compressed file: 7z tests it and
// writes it out under its stored name, so that the tester finds what it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/text_lines.h"
#include "kit/kit.h"

namespace kit {

namespace {

struct Stream {
  const char* tar_switch;    // "-z", "-j", "-J"; nullptr for a plain tar
  const char* decompressor;  // "gzip", ...
  const char* seven_type;    // 7z's name of the format
};

bool stream_of(const std::string& path, Stream* s) {
  const std::string h = file_head(path, 263);
  auto starts = [&](std::string_view sig) { return h.compare(0, sig.size(), sig) == 0; };
  if (starts("\x1f\x8b")) {
    *s = {"-z", "gzip", "gzip"};
  } else if (starts("BZh")) {
    *s = {"-j", "bzip2", "bzip2"};
  } else if (starts({"\xfd\x37\x7a\x58\x5a\x00", 6})) {  // FD "7zXZ" 00
    *s = {"-J", "xz", "xz"};
  } else if (h.size() >= 262 && h.compare(257, 5, "ustar") == 0) {
    *s = {nullptr, nullptr, nullptr};
  } else {
    return false;
  }
  return true;
}

// gzip ends with 2, a warning, on bytes after the last member (an XMODEM
// upload's padding): what came before is sound, and tar would call the
// whole archive failed. tar runs the kit's own filter instead, when the
// kit's path is one tar reads as a single word.
std::string gzip_filter() {
  const std::string self = kit_dir() + "/vokkit";
  if (self.find_first_of(" \t\n\"'\\$`") != std::string::npos) return "";
  return "--use-compress-program=" + self + " vok-gunzip";
}

std::vector<std::string> tar_argv(const Stream& s, std::vector<std::string> sw,
                                  const std::string& archive) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), sw.begin(), sw.end());
  const std::string filter =
      std::string_view(s.tar_switch ? s.tar_switch : "") == "-z" ? gzip_filter() : std::string();
  if (!filter.empty()) {
    argv.push_back(filter);
  } else if (s.tar_switch) {
    argv.push_back(s.tar_switch);
  }
  // "--force-local": a colon in the name never means another host.
  argv.insert(argv.end(), {"--force-local", "-f", archive});
  return argv;
}

constexpr int kGzipWarning = 2;

bool gzip_warned(const ToolResult& r) {
  return r.started && !r.timed_out && r.signal == 0 && r.exit_code == kGzipWarning;
}

bool quiet_ok(std::vector<std::string> argv) {
  ToolRun run;
  run.argv = std::move(argv);
  run.stdout_null = true;
  run.stderr_null = true;
  return run_tool(run).ok();
}

// The names tar lists; with `past_end` also those after the two empty blocks
// that end an archive, which tar -x never reaches. false when tar did not
// run to its end.
bool count_listed(const Stream& s, const std::string& archive, bool past_end, size_t* n) {
  ToolRun run;
  run.argv = tar_argv(s, {"-t", "--quoting-style=escape"}, archive);
  if (past_end) run.argv.insert(run.argv.begin() + 1, "--ignore-zeros");
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  // Read past its end, tar calls padding a bad header: only the names count.
  if (!r.started || r.timed_out || r.signal != 0 || (!past_end && r.exit_code != 0)) return false;
  *n = 0;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) ++*n;
    at = nl + 1;
  }
  return true;
}

// tar reads a stream shorter than one block, or one that begins with an
// empty block, as an empty archive: that is one compressed file.
bool holds_tar(const Stream& s, const std::string& archive, size_t* listed) {
  return count_listed(s, archive, false, listed) && *listed > 0;
}

// gzip and bzip2 skip bytes after their stream with a warning. An XMODEM
// upload's padding (^Z or NUL bytes) is all a sound archive may have there:
// anything else is hidden from the test and the scan, and other tools read it
// (unzip opens a ZIP behind a .tgz).
bool warned_of_trailing_bytes(const Stream& s, const ToolResult& r) {
  return (std::string_view(s.decompressor) == "gzip" && gzip_warned(r)) ||
         r.out.find("trailing garbage") != std::string::npos;
}

// The file's last `n` bytes (fewer in a shorter file), and its size.
bool file_tail(const std::string& path, size_t n, std::string* tail, int64_t* size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    *size = st.st_size;
    tail->resize(static_cast<size_t>(std::min<int64_t>(st.st_size, static_cast<int64_t>(n))));
    ok = pread(fd, tail->data(), tail->size(), st.st_size - static_cast<off_t>(tail->size())) ==
         static_cast<ssize_t>(tail->size());
  }
  close(fd);
  return ok;
}

bool only_padding_after_stream(const Stream& s, const std::string& archive) {
  std::string tail;
  int64_t size = 0;
  if (!file_tail(archive, 64 * 1024, &tail, &size)) return false;
  const int64_t keep = static_cast<int64_t>(tail.size());
  size_t end = tail.find_last_not_of(std::string_view("\x1a\0", 2));
  const int64_t prefix = end == std::string::npos ? size - keep : size - keep + end + 1;
  if (prefix == size) return false;  // the warning was of bytes that are no padding
  ToolRun run;
  run.argv = {
      "sh",    "-c",          "head -c \"$1\" -- \"$2\" | \"$3\" -t", "sh", std::to_string(prefix),
      archive, s.decompressor};
  run.capture = true;
  run.stderr_to_out = true;
  return !warned_of_trailing_bytes(s, run_tool(run));
}

bool stream_sound(const Stream& s, const std::string& archive) {
  if (!s.decompressor) return true;
  ToolRun run;
  run.argv = {s.decompressor, "-t", "--", archive};
  run.capture = true;
  run.stderr_to_out = true;
  ToolResult r = run_tool(run);
  if (r.ok() && !warned_of_trailing_bytes(s, r)) return true;
  return (r.ok() || gzip_warned(r)) && only_padding_after_stream(s, archive);
}

int test(const Stream& s, const std::string& archive) {
  bool ok = stream_sound(s, archive);
  size_t listed = 0, read_on = 0;
  if (ok && !holds_tar(s, archive, &listed)) {
    ok = s.decompressor &&
         quiet_ok({"7z", "t", std::string("-t") + s.seven_type, "-bd", "--", archive});
  } else if (ok && (!count_listed(s, archive, true, &read_on) || read_on != listed)) {
    // A second archive behind the first one's end (a second gzip member, a
    // second bzip2 stream, tars joined by cat) is never extracted nor scanned.
    say("TAR: entries after the archive's end");
    ok = false;
  }
  say(ok ? "TAR: archive tested, no errors" : "TAR: archive failed its test");
  return ok ? kPass : kFail;
}

int extract_one_file(const Stream& s, const std::string& archive) {
  if (!s.decompressor) return kFail;
  std::vector<Entry> entries;
  const bool listed = list_with_7z(archive, s.seven_type, &entries);
  ToolResult r = extract_checked(
      "TAR",
      {"7z", "x", std::string("-t") + s.seven_type, "-y", "-bd", "-bso0", "-bsp0", "--", archive},
      listed, entries);
  return r.ok() ? kPass : kFail;
}

int extract(const Stream& s, const std::string& archive) {
  ToolRun run;
  run.argv = tar_argv(s, {"-tv", "--numeric-owner", "--quoting-style=escape"}, archive);
  run.capture = true;
  run.stderr_null = true;
  ToolResult listing = run_tool(run);
  if (!listing.ok() || listing.out.find_first_not_of("\r\n") == std::string::npos)
    return extract_one_file(s, archive);
  std::vector<Entry> entries;
  std::string refusal;
  const bool listed = parse_tar_listing(listing.out, &entries, &refusal);
  if (listed && !refusal.empty()) {
    say("TAR: archive refused: " + refusal);
    return kFail;
  }
  // Run as root, tar would give files their owners and modes and the
  // current directory an entry "./"'s; none of that is the board's.
  ToolResult r = extract_checked(
      "TAR",
      tar_argv(s,
               {"-x", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir",
                "--no-xattrs", "--no-acls", "--no-selinux", "--warning=no-timestamp"},
               archive),
      listed, entries);
  return r.ok() ? kPass : kFail;
}

// ---- the listing ----

// tar's "escape" quoting: backslash escapes and three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c >= '0' && c <= '7' && i + 2 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
        s[i + 2] >= '0' && s[i + 2] <= '7') {
      out.push_back(
          static_cast<char>(((c - '0') << 6) | ((s[i + 1] - '0') << 3) | (s[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// tar extracts "/a" and "./a" as "a".
std::string as_extracted(std::string name) {
  for (;;) {
    if (!name.empty() && name[0] == '/') {
      name.erase(0, 1);
    } else if (name.compare(0, 2, "./") == 0) {
      name.erase(0, 2);
    } else {
      return name;
    }
  }
}

// The next field of blanks-separated text; false at the end of the line.
bool field(std::string_view* rest, std::string_view* out) {
  size_t i = 0;
  while (i < rest->size() && (*rest)[i] == ' ') ++i;
  size_t j = i;
  while (j < rest->size() && (*rest)[j] != ' ') ++j;
  if (j == i) return false;
  *out = rest->substr(i, j - i);
  *rest = rest->substr(j);
  return true;
}

bool shaped(std::string_view s, std::string_view form) {
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
      return false;
  }
  return true;
}

}  // namespace

bool parse_tar_listing(std::string_view out, std::vector<Entry>* entries, std::string* refusal) {
  entries->clear();
  refusal->clear();
  size_t pos = 0;
  for (std::string_view rest; vok::next_line(out, &pos, &rest);) {
    if (rest.empty()) continue;
    std::string_view mode, owner, size, date, time;
    if (!field(&rest, &mode) || mode.size() != 10 || !field(&rest, &owner) ||
        !field(&rest, &size) || !field(&rest, &date) || !shaped(date, "9999-99-99") ||
        !field(&rest, &time) || !shaped(time, "99:99") || rest.size() < 2 || rest[0] != ' ')
      return false;
    std::string_view name = rest.substr(1);
    Entry e;
    switch (mode[0]) {
      case '-':
      case 'C':  // contiguous: a plain file to anyone but a real-time system
        break;
      case 'd':
        e.is_dir = true;
        break;
      case 'l': {
        e.is_link = true;
        name = name.substr(0, name.find(" -> "));
        break;
      }
      case 'h': {
        e.is_link = true;
        const size_t cut = name.find(" link to ");
        if (cut == std::string_view::npos) return false;
        // A hard link reaches the file it names: outside, that is outside.
        if (!entry_name_safe(as_extracted(unescape(name.substr(cut + 9))))) {
          *refusal = "a hard link names a file outside the current directory";
        }
        name = name.substr(0, cut);
        break;
      }
      case 'c':
      case 'b':
      case 'p':
        *refusal = "an entry is a device or a pipe";
        break;
      default:
        *refusal = "an entry is neither a file, a directory nor a link";
        break;
    }
    e.name = as_extracted(unescape(name));
    // "./" is the directory the archive is extracted into.
    if (e.is_dir && (e.name.empty() || e.name == "." || e.name == "./")) continue;
    entries->push_back(std::move(e));
  }
  return true;
}

int gunzip_filter_main(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "-d") return usage("vok-gunzip", args);
  ToolRun run;
  run.argv = {"gzip", "-dcq"};
  run.stdin_path = "/proc/self/fd/0";  // the archive tar hands its filter
  ToolResult r = run_tool(run);
  return r.ok() || gzip_warned(r) ? kPass : kFail;
}

int tar_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("TAR", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  Stream s;
  if (!stream_of(archive, &s)) {
    say("TAR: not a tar archive, nor one compressed by gzip, bzip2 or xz");
    return kFail;
  }
  if (arg_eq(args[0], "t")) return test(s, archive);
  if (arg_eq(args[0], "x")) return extract(s, archive);
  return usage("TAR", args);
}

}  // namespace kit
