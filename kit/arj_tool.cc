// ARJ.EXE over Debian's arj.
//
// arj extracts names like "A/../../../E.T" above the current directory, and
// loops at end of input when a name puzzles it, so every entry name is checked
// (through 7z's listing) before anything is extracted. "-i": no progress
// indicator, whose backspaces only a terminal can show.
#include <cstdio>
#include <cstdlib>

#include "kit/kit.h"
#include "kit/tested_record.h"

namespace kit {

namespace {

constexpr int kArjDiskFull = 5;

ToolResult run_arj(std::vector<std::string> argv) {
  ToolRun run;
  run.argv = std::move(argv);
  return run_tool(run);
}

bool edit_arj(std::vector<std::string> argv) {
  ToolRun run;
  run.argv = std::move(argv);
  return run_edit_tool(run);
}

// arj's test, the integrity test's own: also the check of every rewrite.
bool rewritten_sound(const std::string& result) {
  ToolRun run;
  run.argv = {"arj", "t", "-i", "-y", result};
  run.stdout_null = true;
  run.stderr_null = true;
  if (run_tool(run).ok()) return true;
  say_and_log("ARJ", "the rewritten archive failed its test; the upload is left as it came");
  return false;
}

const KindTest kRewriteTest{"ARJ", rewritten_sound};

// The comment file for "-z": arj reads it itself; the trailing line end goes.
int set_comment(const std::string& archive, const std::string& text) {
  const char* t = std::getenv("TMPDIR");
  std::string tmp = make_temp_dir(t && *t ? t : "/tmp", "vokkit.");
  if (tmp.empty()) return kFail;
  std::string file = tmp + "/comment";
  bool ok =
      write_file(file, text + "\n") && edit_archive(
                                           archive, ".arj",
                                           [&](const std::string& copy) {
                                             return edit_arj({"arj", "c", copy, "-y", "-z" + file});
                                           },
                                           kRewriteTest);
  remove_tree(tmp);
  return ok ? kPass : kFail;
}

}  // namespace

int arj_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("ARJ", args);
  const std::string& cmd = args[0];
  size_t file_at = 1;
  if ((arg_eq(cmd, "x") && arg_eq(args[1], "-y")) || (arg_eq(cmd, "a") && arg_eq(args[1], "-e"))) {
    file_at = 2;
  }
  if (args.size() <= file_at) return usage("ARJ", args);
  std::string archive;
  if (!map_path(args[file_at], &archive)) return kFail;
  std::vector<std::string> rest(args.begin() + static_cast<long>(file_at) + 1, args.end());
  std::string link_dir;
  // arj adds ".arj" to a name without an extension.
  std::string readable = with_extension(archive, ".arj", &link_dir);
  int rc = -1;

  if (arg_eq(cmd, "t") && rest.empty()) {
    // The bytes a rewrite of this run has just tested are not tested again.
    rc = tested_sound_before(archive, "ARJ")
             ? kPass
             : test_verdict(run_arj({"arj", "t", "-i", "-y", readable}), kArjDiskFull);
  } else if (arg_eq(cmd, "x") && file_at == 2 && rest.empty()) {
    std::vector<Entry> entries;
    bool listed = list_with_7z(readable, "arj", &entries);
    bool links = false;
    for (const Entry& e : entries) links |= e.is_link;
    if (links) {
      say("ARJ: archive refused: an entry name would leave the current directory");
      rc = kFail;
    } else {
      ToolResult r = extract_checked("ARJ", {"arj", "x", "-i", "-y", readable}, listed, entries);
      rc = r.ok() ? kPass : kFail;
    }
  } else if (arg_eq(cmd, "d") && file_at == 1) {
    std::vector<Entry> entries;
    rc = kFail;
    if (list_with_7z(readable, "arj", &entries)) {
      std::vector<std::string> names = select_entries(entries, rest);
      if (names.empty()) {
        rc = kPass;
      } else {
        bool ok = edit_archive(
            archive, ".arj",
            [&](const std::string& copy) {
              // -p1: the names are full stored paths, matched exactly.
              std::vector<std::string> argv = {"arj", "d", "-p1", "-y", copy};
              argv.insert(argv.end(), names.begin(), names.end());
              return edit_arj(argv);
            },
            kRewriteTest);
        rc = ok ? kPass : kFail;
      }
    }
  } else if (arg_eq(cmd, "a") && file_at == 2) {
    // Only plain files: arj would follow a link to whatever it names.
    std::vector<std::string> files = expand_file_specs(rest);
    if (files.empty()) {
      rc = kPass;
    } else {
      bool ok = edit_archive(
          archive, ".arj",
          [&](const std::string& copy) {
            std::vector<std::string> argv = {"arj", "a", "-e", "-y", copy};
            argv.insert(argv.end(), files.begin(), files.end());
            return edit_arj(argv);
          },
          kRewriteTest);
      rc = ok ? kPass : kFail;
    }
  } else if (arg_eq(cmd, "c") && rest.size() == 1 && rest[0].size() >= 2 &&
             arg_eq(rest[0].substr(0, 2), "-z")) {
    if (rest[0].size() == 2) {
      // "echo stamp| ARJ c FILE -z": the stamp is on standard input.
      rc = set_comment(archive, read_comment_stdin());
    } else {
      std::string head;
      std::string text;
      rc = kFail;
      if (map_path(rest[0].substr(2), &head)) {
        FILE* f = std::fopen(head.c_str(), "rb");
        if (f) {
          char buf[4096];
          size_t n;
          while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65535) {
            text.append(buf, n);
          }
          std::fclose(f);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          rc = set_comment(archive, text);
        }
      }
    }
  }
  remove_tree(link_dir);
  if (rc < 0) return usage("ARJ", args);
  return rc;
}

}  // namespace kit
