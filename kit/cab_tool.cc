// UNCAB.EXE over Debian's cabextract: "t FILE" decodes every entry against
// its checksum (cabextract -t), "x FILE" extracts into the current directory.
// cabextract also finds the cabinets inside a self-extractor; its listing
// names what it will write, so the names checked are the names written.
#include <cctype>

#include "common/text_lines.h"
#include "kit/kit.h"

namespace kit {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "DD.MM.YYYY HH:MM:SS", as cabextract writes every entry's date.
bool date_time(std::string_view s) {
  static constexpr std::string_view kForm = "99.99.9999 99:99:99";
  if (s.size() != kForm.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kForm[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kForm[i])
      return false;
  }
  return true;
}

// One entry line: "      SIZE | DATE TIME | NAME".
bool entry_line(std::string_view line, Entry* e) {
  const size_t bar1 = line.find(" | ");
  if (bar1 == std::string_view::npos) return false;
  std::string_view size = line.substr(0, bar1);
  while (!size.empty() && size.front() == ' ') size.remove_prefix(1);
  if (!digits(size)) return false;
  std::string_view rest = line.substr(bar1 + 3);
  if (rest.size() < 22 || !date_time(rest.substr(0, 19)) || rest.substr(19, 3) != " | ")
    return false;
  e->name = std::string(rest.substr(22));
  e->is_dir = false;
  return !e->name.empty();
}

bool cab_names(const std::string& archive, std::vector<Entry>* out) {
  ToolRun run;
  run.argv = {"cabextract", "-q", "-l", archive};
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  return r.ok() && parse_cab_listing(r.out, out);
}

}  // namespace

bool parse_cab_listing(std::string_view out, std::vector<Entry>* entries) {
  entries->clear();
  bool in_rows = false, any_table = false;
  size_t pos = 0;
  for (std::string_view line; vok::next_line(out, &pos, &line);) {
    if (!in_rows) {
      if (line.substr(0, 12) == "-----------+") {
        in_rows = true;
        any_table = true;
      }
      continue;
    }
    if (line.empty()) {
      in_rows = false;
      continue;
    }
    Entry e;
    if (!entry_line(line, &e)) return false;
    entries->push_back(std::move(e));
  }
  return any_table;
}

int uncab_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("UNCAB", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  // A cabinet names the next one of its set, which cabextract opens beside
  // it: alone, it cannot reach the upload area's other files.
  std::string alone_dir;
  const std::string alone = alone_link(archive, ".cab", &alone_dir);
  int rc = kFail;
  if (alone.empty()) {
    rc = kFail;
  } else if (arg_eq(args[0], "t")) {
    ToolRun run;
    run.argv = {"cabextract", "-q", "-t", alone};
    run.stdout_null = true;
    rc = test_verdict(run_tool(run), 0);
    say(rc == kPass ? "UNCAB: archive tested, no errors" : "UNCAB: archive failed its test");
  } else if (arg_eq(args[0], "x")) {
    std::vector<Entry> entries;
    const bool listed = cab_names(alone, &entries);
    ToolResult r = extract_checked("UNCAB", {"cabextract", "-q", alone}, listed, entries);
    rc = r.ok() ? kPass : kFail;
  } else {
    rc = usage("UNCAB", args);
  }
  remove_tree(alone_dir);
  return rc;
}

}  // namespace kit
