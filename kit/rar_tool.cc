// UNRAR.EXE over Debian's unar and lsar (one decoder, XADMaster): "t FILE"
// decodes every entry against its checksum (lsar -t), "x FILE" extracts into
// the current directory (unar). Nothing on Debian writes RAR, so the removal
// and addition of configured files have nothing to run.
//
// "-nr": an archive inside is left as a file for the tester to find, never
// unpacked on the quiet. No password is given: an encrypted entry fails.
#include "kit/kit.h"

namespace kit {

namespace {

bool rar_signature(const std::string& path) {
  const std::string head = file_head(path, 8);
  return head.compare(0, 7, std::string_view("Rar!\x1a\x07\x00", 7)) == 0 ||
         head == std::string_view("Rar!\x1a\x07\x01\x00", 8);
}

bool rar_names(const std::string& archive, std::vector<Entry>* out) {
  ToolRun run;
  run.argv = {"lsar", "-j", "-nr", archive};
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  return r.ok() && parse_lsar_json(r.out, out, nullptr);
}

}  // namespace

int unrar_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("UNRAR", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  if (!rar_signature(archive)) {
    say("UNRAR: not a RAR archive");
    return kFail;
  }
  // The XADMaster tools read on into "NAME.part2.rar" or "NAME.r00" beside a
  // volume: alone, the archive is read as the one file it is.
  std::string alone_dir;
  const std::string alone = alone_link(archive, ".rar", &alone_dir);
  int rc = kFail;
  if (alone.empty()) {
    rc = kFail;
  } else if (arg_eq(args[0], "t")) {
    ToolRun run;
    run.argv = {"lsar", "-t", "-nr", alone};
    run.stdout_null = true;
    rc = test_verdict(run_tool(run), 0);
    say(rc == kPass ? "UNRAR: archive tested, no errors" : "UNRAR: archive failed its test");
  } else if (arg_eq(args[0], "x")) {
    std::vector<Entry> entries;
    const bool listed = rar_names(alone, &entries);
    // "-D": no directory of its own around several entries; "-f": never ask.
    ToolResult r =
        extract_checked("UNRAR", {"unar", "-q", "-f", "-D", "-nr", alone}, listed, entries);
    rc = r.ok() ? kPass : kFail;
  } else {
    rc = usage("UNRAR", args);
  }
  remove_tree(alone_dir);
  return rc;
}

}  // namespace kit
