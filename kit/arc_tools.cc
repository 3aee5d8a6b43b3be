// ARC.COM, UNARC.COM and PAK.EXE: nomarch reads ARC and PAK, arc writes them.
//
// arc keeps paths in buffers of DOS length, so it runs beside the archive
// copy with short relative names. arc's squeeze writes entries that fail CRC checks, so arc only
// ever stores; "arc x" without "o" loops at end of input and "arc d" on a missing archive creates
// one, so neither form is used. PAK adds crushed and distilled entries that arc cannot rewrite;
// such an archive is left as it is.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "kit/kit.h"
#include "kit/tested_record.h"

namespace kit {

namespace {

bool is_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int first_byte(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  int c = std::fgetc(f);
  std::fclose(f);
  return c;
}

// Names as nomarch lists them ("-lU": name, blanks, a tab, size and date).
bool arc_names(const std::string& archive, std::vector<Entry>* out) {
  std::vector<std::string> lines;
  if (!tool_lines({"nomarch", "-lU", archive}, &lines)) return false;
  out->clear();
  for (const std::string& line : lines) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) out->push_back(Entry{name, false, false});
  }
  return true;
}

// nomarch -t prints "name<tab>ok" per entry; an archive must hold one at least.
int arc_test(const std::string& archive, bool quiet = false) {
  ToolRun run;
  run.argv = {"nomarch", "-t", archive};
  run.capture = true;
  run.stderr_null = quiet;
  ToolResult r = run_tool(run);
  if (!quiet) {
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fflush(stdout);
  }
  if (test_verdict(r, 0) != kPass) return kFail;
  return r.out.find("\tok") == std::string::npos ? kFail : kPass;
}

// lsar's test of a PAK archive (it reads PAK's own methods).
int pak_test(const std::string& archive, bool quiet = false) {
  int b = first_byte(archive);
  if (b != 0x1A && b != 'M') return kFail;
  ToolRun run;
  run.argv = {"lsar", "-t", "-p", "", archive};
  run.stdout_null = true;
  run.stderr_null = quiet;
  return test_verdict(run_tool(run), 0);
}

// A rewrite by arc is kept only when the kind's own test passes it.
using Test = int (*)(const std::string&, bool);
KindTest rewritten_sound(Test test, const char* role) {
  return {test == pak_test ? "PAK" : "ARC", [test, role](const std::string& result) {
            if (test(result, true) == kPass) return true;
            say_and_log(role,
                        "the rewritten archive failed its test; the upload is left as it came");
            return false;
          }};
}

int arc_extract(const std::string& archive, std::string_view role) {
  std::vector<Entry> entries;
  bool listed = arc_names(archive, &entries);
  // nomarch writes a "/" of a stored name as "_": "A/B" and "A_B" land on one
  // file, so the names are checked as they will be written.
  for (Entry& e : entries) std::replace(e.name.begin(), e.name.end(), '/', '_');
  ToolResult r = extract_checked(role, {"nomarch", "-U", archive}, listed, entries);
  return r.ok() ? kPass : kFail;
}

int arc_delete(const std::string& archive, const std::vector<std::string>& specs, Test test,
               const char* role) {
  if (!is_file(archive)) return kFail;
  std::vector<Entry> entries;
  if (!arc_names(archive, &entries)) return kFail;
  std::vector<std::string> names = select_entries(entries, specs);
  if (names.empty()) return kPass;
  bool ok = edit_archive(
      archive, ".arc",
      [&](const std::string& copy) {
        ToolRun run;
        run.argv = {"arc", "dw", base_name(copy)};
        run.argv.insert(run.argv.end(), names.begin(), names.end());
        run.cwd = dir_name(copy);
        return run_edit_tool(run);
      },
      rewritten_sound(test, role));
  return ok ? kPass : kFail;
}

int arc_add(const std::string& archive, const std::vector<std::string>& specs, Test test,
            const char* role) {
  if (!is_file(archive)) return kFail;
  std::vector<std::string> files = expand_file_specs(specs);
  if (files.empty()) return kPass;
  bool ok = edit_archive(
      archive, ".arc",
      [&](const std::string& copy) {
        // The files come in as copies under "in/": arc stores the last part only.
        std::string in = dir_name(copy) + "/in";
        if (mkdir(in.c_str(), 0700) != 0) return false;
        ToolRun run;
        run.argv = {"arc", "asw", base_name(copy)};
        for (const std::string& f : files) {
          std::string name = "in/" + base_name(f);
          if (!copy_file(f, dir_name(copy) + "/" + name)) continue;  // a name twice: the first
          run.argv.push_back(name);
        }
        run.cwd = dir_name(copy);
        return run_edit_tool(run);
      },
      rewritten_sound(test, role));
  return ok ? kPass : kFail;
}

// ARC has no comment: the stamp is read and the archive left alone.
int no_comment() {
  read_stdin_limited(65535);
  return kPass;
}

// lsar's view of a PAK archive: entry names and ARC methods.
bool pak_listing(const std::string& archive, std::vector<Entry>* entries,
                 std::vector<int>* methods) {
  ToolRun run;
  run.argv = {"lsar", "-j", archive};
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  return r.ok() && parse_lsar_json(r.out, entries, methods);
}

// arc can rewrite a PAK archive only when every entry uses an ARC method.
bool arc_can_rewrite(const std::string& archive) {
  std::vector<Entry> entries;
  std::vector<int> methods;
  if (!pak_listing(archive, &entries, &methods)) return false;
  if (methods.size() != entries.size()) return false;
  for (int m : methods) {
    if (m < 1 || m > 9) return false;
  }
  return true;
}

}  // namespace

bool arc_kind_holds_entries(const std::string& archive) {
  std::vector<Entry> entries;
  return arc_names(archive, &entries) && !entries.empty();
}

int unpack_arc_kind(const std::string& archive, std::string_view role) {
  if (arc_extract(archive, role) == kPass) return kPass;
  // Crushed or distilled entries: unar reads them, but lets "..\..\X" out,
  // so every name is checked first.
  std::vector<Entry> entries;
  std::vector<int> methods;
  bool listed = pak_listing(archive, &entries, &methods);
  for (const Entry& e : entries) {
    if (e.is_link) {
      say(std::string(role) + ": archive refused: an entry name would leave the current directory");
      return kFail;
    }
  }
  ToolResult r =
      extract_checked(role, {"unar", "-q", "-f", "-D", "-p", "", archive}, listed, entries);
  return r.ok() ? kPass : kFail;
}

int arc_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("ARC", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (arg_eq(args[0], "x") && rest.empty()) return no_comment();
  if (arg_eq(args[0], "d")) return arc_delete(archive, rest, arc_test, "ARC");
  if (arg_eq(args[0], "a")) return arc_add(archive, rest, arc_test, "ARC");
  return usage("ARC", args);
}

int unarc_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("UNARC", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  // The bytes a rewrite of this run has just tested are not tested again.
  if (arg_eq(args[0], "-t")) return tested_sound_before(archive, "ARC") ? kPass : arc_test(archive);
  if (arg_eq(args[0], "-rx")) return arc_extract(archive, "UNARC");
  return usage("UNARC", args);
}

int pak_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("PAK", args);
  const std::string& cmd = args[0];
  size_t file_at = (arg_eq(cmd, "e") || arg_eq(cmd, "a")) && arg_eq(args[1], "/wn") ? 2 : 1;
  if (args.size() <= file_at) return usage("PAK", args);
  std::string archive;
  if (!map_path(args[file_at], &archive)) return kFail;
  std::vector<std::string> rest(args.begin() + static_cast<long>(file_at) + 1, args.end());

  if (arg_eq(cmd, "t") && rest.empty()) {
    // lsar's own summary line would read like a test runner's; a short
    // verdict of ours stands in for it.
    int rc = tested_sound_before(archive, "PAK") ? kPass : pak_test(archive);
    say(rc == kPass ? "PAK: archive tested, no errors" : "PAK: archive failed its test");
    return rc;
  }
  if (arg_eq(cmd, "e") && file_at == 2 && rest.empty()) return unpack_arc_kind(archive, "PAK");
  if (arg_eq(cmd, "h") && rest.empty()) return no_comment();
  if ((arg_eq(cmd, "d") && file_at == 1) || (arg_eq(cmd, "a") && file_at == 2)) {
    if (!arc_can_rewrite(archive)) {
      say("PAK: this archive holds entries that cannot be rewritten here; left unchanged");
      return kFail;
    }
    return arg_eq(cmd, "d") ? arc_delete(archive, rest, pak_test, "PAK")
                            : arc_add(archive, rest, pak_test, "PAK");
  }
  return usage("PAK", args);
}

}  // namespace kit
