// ZIP.EXE and UNZIP.EXE over Info-ZIP's zip and unzip.
//
// The DOS switches mean other things to Info-ZIP (unzip -d names a target
// directory, zip -a converts text), so each form is translated, not passed on.
#include <cstdlib>

#include "kit/kit.h"

namespace kit {

namespace {

constexpr int kUnzipDiskFull = 50;

bool zip_names(const std::string& archive, std::vector<Entry>* out) {
  std::vector<std::string> lines;
  if (!tool_lines({"unzip", "-Z1", archive}, &lines)) return false;
  out->clear();
  for (const std::string& name : lines) {
    if (name.empty()) continue;
    Entry e;
    e.name = name;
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
      true);
  remove_tree(link_dir);
  return ok;
}

// zip -z takes the comment from its standard input and writes every line
// end as CR LF itself, so it gets bare LFs. It edits a copy: zip sets no
// comment with --out alone ("copy mode").
int set_comment(const std::string& archive, const std::string& dos_text) {
  std::string text;
  for (size_t i = 0; i < dos_text.size(); ++i) {
    if (dos_text[i] == '\r' && i + 1 < dos_text.size() && dos_text[i + 1] == '\n') continue;
    text += dos_text[i];
  }
  const char* t = std::getenv("TMPDIR");
  std::string tmp = make_temp_dir(t && *t ? t : "/tmp", "vokkit.");
  if (tmp.empty()) return kFail;
  std::string file = tmp + "/comment";
  bool ok =
      write_file(file, text + "\n") && edit_archive(archive, ".zip", [&](const std::string& copy) {
        return run_zip({"zip", "-q", "-z", copy}, file);
      });
  remove_tree(tmp);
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
    if (!zip_names(archive, &entries)) return kFail;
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
    // -P '': an encrypted entry fails instead of asking for a password.
    ToolRun run;
    run.argv = {"unzip", "-tqq", "-P", "", archive};
    ToolResult r = run_tool(run);
    return test_verdict(r, kUnzipDiskFull);
  }
  if (arg_eq(args[0], "-d")) {
    std::vector<Entry> entries;
    bool listed = zip_names(archive, &entries);
    ToolResult r = extract_checked("UNZIP", {"unzip", "-oqq", "-P", "", archive}, listed, entries);
    // 1 is unzip's "warnings, but everything was extracted".
    bool ok = r.started && !r.timed_out && r.signal == 0 && !r.refused &&
              (r.exit_code == 0 || r.exit_code == 1);
    return ok ? kPass : kFail;
  }
  return usage("UNZIP", args);
}

}  // namespace kit
