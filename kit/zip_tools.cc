// ZIP.EXE and UNZIP.EXE over Info-ZIP's zip and unzip.
//
// The DOS switches mean other things to Info-ZIP (unzip -d names a target
// directory, zip -a converts text), so each form is translated, not passed on.
#include <algorithm>

#include "kit/kit.h"
#include "kit/tested_record.h"
#include "kit/zip_listing.h"

namespace kit {

namespace {

constexpr int kUnzipDiskFull = 50;

// as_extracted: the names as unzip writes them, else as the archive holds them.
bool zip_names(const std::string& archive, std::vector<Entry>* out, bool as_extracted) {
  std::vector<std::string> lines;
  // A plain archive is read here; unzip lists the rest.
  if (!read_zip_names(archive, &lines) && !tool_lines({"unzip", "-Z1", archive}, &lines))
    return false;
  out->clear();
  for (const std::string& name : lines) {
    if (name.empty()) continue;
    Entry e;
    // unzip writes a name from the root relative to where it extracts.
    e.name = as_extracted ? name.substr(std::min(name.find_first_not_of('/'), name.size())) : name;
    e.is_dir = name.back() == '/';
    out->push_back(e);
  }
  return true;
}

bool run_zip(std::vector<std::string> argv, const std::string& stdin_path = "/dev/null") {
  ToolRun run;
  run.argv = std::move(argv);
  run.stdin_path = stdin_path;
  return run_edit_tool(run);
}

// unzip's test, the integrity test's own: also the check of every rewrite.
ToolResult unzip_test(const std::string& archive, bool quiet) {
  // -P '': an encrypted entry fails instead of asking for a password.
  ToolRun run;
  run.argv = {"unzip", "-tqq", "-P", "", archive};
  run.stdout_null = quiet;
  run.stderr_null = quiet;
  return run_tool(run);
}

bool rewritten_sound(const std::string& result) {
  if (unzip_test(result, true).ok()) return true;
  say_and_log("ZIP", "the rewritten archive failed its test; the upload is left as it came");
  return false;
}

const KindTest kRewriteTest{"ZIP", rewritten_sound};

// zip reads the archive and writes the new one into the rewrite's directory
// (--out): one write, no copy first.
bool rewrite(const std::string& archive, const std::vector<std::string>& switches,
             const std::vector<std::string>& names) {
  std::string link_dir;
  // zip adds ".zip" to a name without an extension.
  const std::string input = with_extension(archive, ".zip", &link_dir);
  bool ok = edit_archive(
      archive, ".zip",
      [&](const std::string& out) {
        std::vector<std::string> argv = {"zip", "-q"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back(input);
        argv.insert(argv.end(), names.begin(), names.end());
        argv.push_back("--out");
        argv.push_back(out);
        return run_zip(argv);
      },
      kRewriteTest, true);
  remove_tree(link_dir);
  return ok;
}

// The comment is written into a copy (a reflink where the file system makes
// one), in place of the old one; the entries are not touched.
int set_comment(const std::string& archive, const std::string& dos_text) {
  const std::string comment = dos_comment(dos_text);
  bool ok = edit_archive(
      archive, ".zip",
      [&](const std::string& copy) {
        std::string why;
        if (write_zip_comment(copy, comment, &why)) return true;
        say("ZIP: no comment written: " + why);
        return false;
      },
      kRewriteTest);
  return ok ? kPass : kFail;
}

}  // namespace

int zip_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("ZIP", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  std::vector<std::string> specs(args.begin() + 2, args.end());

  if (arg_eq(args[0], "-z") && args.size() == 2) return set_comment(archive, read_comment_stdin());

  if (arg_eq(args[0], "-d")) {
    std::vector<Entry> entries;
    if (!zip_names(archive, &entries, false)) return kFail;
    std::vector<std::string> names = select_entries(entries, specs);
    if (names.empty()) return kPass;
    // -nw: the names are exact, not patterns of zip's own.
    return rewrite(archive, {"-nw", "-d"}, names) ? kPass : kFail;
  }

  if (arg_eq(args[0], "-a")) {
    std::vector<std::string> files = expand_file_specs(specs);
    if (files.empty()) return kPass;
    return rewrite(archive, {"-j"}, files) ? kPass : kFail;
  }
  return usage("ZIP", args);
}

int unzip_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("UNZIP", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;

  if (arg_eq(args[0], "-t")) {
    // The bytes a rewrite of this run has just tested are not tested again.
    if (tested_sound_before(archive, "ZIP")) return kPass;
    return test_verdict(unzip_test(archive, false), kUnzipDiskFull);
  }
  if (arg_eq(args[0], "-d")) {
    std::vector<Entry> entries;
    bool listed = zip_names(archive, &entries, true);
    ToolResult r = extract_checked("UNZIP", {"unzip", "-oqq", "-P", "", archive}, listed, entries);
    // 1 is unzip's "warnings, but everything was extracted".
    bool ok = r.started && !r.timed_out && r.signal == 0 && !r.refused &&
              (r.exit_code == 0 || r.exit_code == 1);
    return ok ? kPass : kFail;
  }
  return usage("UNZIP", args);
}

}  // namespace kit
