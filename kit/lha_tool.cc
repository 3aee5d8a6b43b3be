// LHA.EXE: lhasa reads, jlha writes.
//
// lhasa's test passes junk, a ZIP and a broken first header, so a file must
// look like LHA, pass 7z's test too and have headers lsar reads. jlha always
// ends with 0, so its work is checked by listing the archive afterwards.
#include <cstdio>
#include <cstring>
#include <map>

#include "kit/kit.h"

namespace kit {

namespace {

enum class LhaForm { kNone, kPlain, kSelfExtracting };

LhaForm lha_form(const std::string& path) {
  unsigned char b[64] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return LhaForm::kNone;
  size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (n >= 7 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-') {
    return LhaForm::kPlain;
  }
  if (n >= 39 && b[0] == 'M' && b[1] == 'Z' && std::memcmp(b + 36, "LHA", 3) == 0) {
    return LhaForm::kSelfExtracting;
  }
  return LhaForm::kNone;
}

bool quiet_ok(std::vector<std::string> argv) {
  ToolRun run;
  run.argv = std::move(argv);
  run.stdout_null = true;
  run.stderr_null = true;
  return run_tool(run).ok();
}

bool lha_names(const std::string& archive, std::vector<Entry>* out) {
  return list_with_7z(archive, "lzh", out);
}

bool holds(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (arg_eq(base_name(e.name), name)) return true;
  }
  return false;
}

int test(const std::string& archive) {
  LhaForm form = lha_form(archive);
  if (form == LhaForm::kNone) {
    say("LHA: not an LHA archive");
    return kFail;
  }
  // lhasa's progress lines are made for a terminal; a verdict of ours stands
  // in for them. 7z also finds the archive behind a self-extractor's code;
  // lsar knows only the self-extractors it has seen, so it reads plain ones.
  // lhasa and 7z check every member against its CRC. lsar only lists: its
  // own decoder runs past the end of many sound lh5, lh6 and lh7 members and
  // would fail them; its listing still refuses a header the others let by.
  bool ok = quiet_ok({"lhasa", "tq2", archive}) &&
            quiet_ok({"7z", "t", "-tlzh", "-p-", "--", archive}) &&
            (form == LhaForm::kSelfExtracting || quiet_ok({"lsar", "-j", "-nr", archive}));
  say(ok ? "LHA: archive tested, no errors" : "LHA: archive failed its test");
  return ok ? kPass : kFail;
}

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
    bool ok = edit_archive(archive, ".lzh", [&](const std::string& copy) {
      std::vector<std::string> argv = {"jlha", "dq", copy};
      argv.insert(argv.end(), names.begin(), names.end());
      ToolRun run;
      run.argv = argv;
      run.stdout_null = true;
      run_tool(run);
      std::vector<Entry> after;
      if (!lha_names(copy, &after)) return false;
      for (const std::string& n : names) {
        for (const Entry& e : after) {
          if (e.name == n) return false;
        }
      }
      return true;
    });
    return ok ? kPass : kFail;
  }

  if (arg_eq(args[0], "a")) {
    std::vector<std::string> files = expand_file_specs(rest);
    if (files.empty()) return kPass;
    // jlha stores the path it is given, so it runs in each file's directory.
    std::map<std::string, std::vector<std::string>> by_dir;
    for (const std::string& f : files) by_dir[dir_name(f)].push_back(base_name(f));
    bool ok = edit_archive(archive, ".lzh", [&](const std::string& copy) {
      for (const auto& [dir, names] : by_dir) {
        ToolRun run;
        run.argv = {"jlha", "aq", copy};
        run.argv.insert(run.argv.end(), names.begin(), names.end());
        run.cwd = dir;
        run.stdout_null = true;
        run_tool(run);
      }
      std::vector<Entry> after;
      if (!lha_names(copy, &after)) return false;
      for (const auto& [dir, names] : by_dir) {
        for (const std::string& n : names) {
          if (!holds(after, n)) return false;
        }
      }
      return true;
    });
    return ok ? kPass : kFail;
  }
  return usage("LHA", args);
}

}  // namespace kit
