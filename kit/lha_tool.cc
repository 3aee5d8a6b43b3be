// LHA.EXE: lhasa reads, jlha writes.
//
// lhasa decides alone: it knows every method and header level old archives
// use, where 7z and lsar know only some. Its test checks every member against
// its CRC, but it passes a file with no header it can read and stops without
// a word at a damaged later header, so its own reader (liblhasa, linked here)
// also walks the headers: the names come out as its extractor writes them,
// and what follows the last member must be the end mark, the file's end or
// bytes that are no header. jlha always ends with 0, so its work is checked
// by walking the archive afterwards.
#include <fcntl.h>
#include <lha_reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "kit/kit.h"
#include "kit/tested_record.h"

namespace kit {

namespace {

// The reader's input, counting where it stands in the file.
struct Source {
  int fd = -1;
  int64_t pos = 0;
};

int source_read(void* handle, void* buf, size_t len) {
  auto* s = static_cast<Source*>(handle);
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(s->fd, static_cast<char*>(buf) + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  s->pos += static_cast<int64_t>(got);
  return static_cast<int>(got);
}

int source_skip(void* handle, size_t len) {
  auto* s = static_cast<Source*>(handle);
  if (lseek(s->fd, static_cast<off_t>(len), SEEK_CUR) < 0) return 0;
  s->pos += static_cast<int64_t>(len);
  return 1;
}

void source_close(void*) {}

// A method id ("-lh5-", "-pm0-") where a header keeps it.
bool looks_like_header(const unsigned char* b, size_t n) {
  return n > 6 && b[2] == '-' && b[6] == '-';
}

}  // namespace

bool walk_lha(const std::string& archive, std::vector<Entry>* entries, std::string* why) {
  entries->clear();
  why->clear();
  Source src;
  src.fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (src.fd < 0 || fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (src.fd >= 0) close(src.fd);
    *why = "cannot be read";
    return false;
  }
  unsigned char front[7] = {};
  const ssize_t front_n = pread(src.fd, front, sizeof front, 0);

  static const LHAInputStreamType kType = {source_read, source_skip, source_close};
  LHAInputStream* stream = lha_input_stream_new(&kType, &src);
  LHAReader* reader = stream ? lha_reader_new(stream) : nullptr;
  int64_t first = -1;
  int64_t end = 0;  // where the last member's data ends
  if (reader) {
    // Every entry once, as it stands in the archive.
    lha_reader_set_dir_policy(reader, LHA_READER_DIR_PLAIN);
    while (LHAFileHeader* h = lha_reader_next_file(reader)) {
      if (first < 0) first = src.pos - static_cast<int64_t>(h->raw_data_len);
      end = src.pos + static_cast<int64_t>(h->compressed_length);
      Entry e;
      if (h->path) e.name = h->path;
      if (h->filename) e.name += h->filename;
      // lhasa writes a name from the root relative to where it extracts.
      size_t lead = e.name.find_first_not_of('/');
      e.name.erase(0, lead == std::string::npos ? e.name.size() : lead);
      e.is_link = h->symlink_target != nullptr;
      e.is_dir = !e.is_link && std::strcmp(h->compress_method, LHA_COMPRESS_TYPE_DIR) == 0;
      if (e.is_dir && !e.name.empty() && e.name.back() == '/') e.name.pop_back();
      entries->push_back(std::move(e));
    }
  }
  unsigned char rest[7] = {};
  ssize_t rest_n = end < st.st_size ? pread(src.fd, rest, sizeof rest, end) : 0;
  if (reader) lha_reader_free(reader);
  if (stream) lha_input_stream_free(stream);
  close(src.fd);

  if (entries->empty()) {
    *why = "no member can be read";
  } else if (first > 0 && looks_like_header(front, front_n > 0 ? front_n : 0)) {
    *why = "its first header is damaged";
  } else if (end > st.st_size) {
    *why = "a member is cut short";
  } else if (rest_n > 0 && rest[0] != 0 && looks_like_header(rest, rest_n)) {
    *why = "a header after the last member read is damaged";
  }
  return why->empty();
}

namespace {

bool lha_names(const std::string& archive, std::vector<Entry>* out) {
  std::string why;
  return walk_lha(archive, out, &why);
}

// The names jlha is to delete: each as lhasa shows it, and in capitals, since
// lhasa shows an all-capital DOS name in small letters and jlha matches
// letter case. A capital form matches the same DOS pattern, so no other
// entry goes.
std::vector<std::string> both_cases(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    out.push_back(n);
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != n) out.push_back(upper);
  }
  return out;
}

bool holds(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (arg_eq(base_name(e.name), name)) return true;
  }
  return false;
}

// The verdict without a word: also the check of every rewrite.
bool sound(const std::string& archive, std::string* why) {
  std::vector<Entry> entries;
  if (!walk_lha(archive, &entries, why)) return false;
  // lhasa's progress lines are made for a terminal; a verdict of ours
  // stands in for them.
  ToolRun run;
  run.argv = {"lhasa", "tq2", archive};
  run.stdout_null = true;
  run.stderr_null = true;
  if (run_tool(run).ok()) return true;
  *why = "a member failed its check";
  return false;
}

int test(const std::string& archive) {
  std::string why;
  // The bytes a rewrite of this run has just tested are not tested again.
  if (!tested_sound_before(archive, "LHA") && !sound(archive, &why)) {
    say("LHA: archive failed its test: " + why);
    return kFail;
  }
  say("LHA: archive tested, no errors");
  return kPass;
}

bool rewritten_sound(const std::string& copy) {
  std::string why;
  if (sound(copy, &why)) return true;
  say_and_log("LHA",
              "the rewritten archive failed its test (" + why + "); the upload is left as it came");
  return false;
}

const KindTest kRewriteTest{"LHA", rewritten_sound};

}  // namespace

int lha_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("LHA", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  std::vector<std::string> rest(args.begin() + 2, args.end());

  if (arg_eq(args[0], "t") && rest.empty()) return test(archive);

  if (arg_eq(args[0], "x") && rest.empty()) {
    // lhasa keeps names inside and creates links last; the links are removed
    // afterwards. "f": never ask before overwriting; "q2": no progress lines.
    std::vector<Entry> entries;
    bool listed = lha_names(archive, &entries);
    ToolResult r = extract_checked("LHA", {"lhasa", "xfq2", archive}, listed, entries);
    return r.ok() ? kPass : kFail;
  }

  if (arg_eq(args[0], "d")) {
    std::vector<Entry> entries;
    if (!lha_names(archive, &entries)) return kFail;
    std::vector<std::string> names = select_entries(entries, rest);
    if (names.empty()) return kPass;
    bool ok = edit_archive(
        archive, ".lzh",
        [&](const std::string& copy) {
          std::vector<std::string> argv = {"jlha", "dq", copy};
          for (const std::string& n : both_cases(names)) argv.push_back(n);
          ToolRun run;
          run.argv = argv;
          run.stdout_null = true;
          run_tool(run);
          // An archive that cannot be walked is for the test to refuse.
          std::vector<Entry> after;
          if (!lha_names(copy, &after)) return true;
          for (const std::string& n : names) {
            for (const Entry& e : after) {
              if (arg_eq(e.name, n)) return false;
            }
          }
          return true;
        },
        kRewriteTest);
    return ok ? kPass : kFail;
  }

  if (arg_eq(args[0], "a")) {
    std::vector<std::string> files = expand_file_specs(rest);
    if (files.empty()) return kPass;
    // jlha stores the path it is given, so it runs in each file's directory.
    std::map<std::string, std::vector<std::string>> by_dir;
    for (const std::string& f : files) by_dir[dir_name(f)].push_back(base_name(f));
    bool ok = edit_archive(
        archive, ".lzh",
        [&](const std::string& copy) {
          for (const auto& [dir, names] : by_dir) {
            ToolRun run;
            run.argv = {"jlha", "aq", copy};
            run.argv.insert(run.argv.end(), names.begin(), names.end());
            run.cwd = dir;
            run.stdout_null = true;
            run_tool(run);
          }
          std::vector<Entry> after;
          if (!lha_names(copy, &after)) return true;
          for (const auto& [dir, names] : by_dir) {
            for (const std::string& n : names) {
              if (!holds(after, n)) return false;
            }
          }
          return true;
        },
        kRewriteTest);
    return ok ? kPass : kFail;
  }
  return usage("LHA", args);
}

}  // namespace kit
