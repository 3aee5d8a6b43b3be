// 7Z.EXE over Debian's 7z: "t FILE" tests, "x FILE" extracts into the
// current directory. 7z is both the test and the extractor, so what passed
// the test is what comes out. "-p-": an encrypted archive fails rather than
// ask for a password; its contents could not be scanned.
#include "kit/kit.h"

namespace kit {

namespace {

constexpr std::string_view k7zSignature{"7z\xbc\xaf\x27\x1c", 6};

}  // namespace

int sevenzip_main(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("7Z", args);
  std::string archive;
  if (!map_path(args[1], &archive)) return kFail;
  if (file_head(archive, k7zSignature.size()) != k7zSignature) {
    say("7Z: not a 7z archive");
    return kFail;
  }
  // A volume set ("NAME.7z.001") is read on from the files beside the
  // archive; alone, it is read as the one file it is.
  std::string alone_dir;
  const std::string alone = alone_link(archive, ".7z", &alone_dir);
  int rc = kFail;
  if (alone.empty()) {
    rc = kFail;
  } else if (arg_eq(args[0], "t")) {
    ToolRun run;
    run.argv = {"7z", "t", "-t7z", "-p-", "-bd", "--", alone};
    run.stdout_null = true;
    rc = test_verdict(run_tool(run), 0);
    say(rc == kPass ? "7Z: archive tested, no errors" : "7Z: archive failed its test");
  } else if (arg_eq(args[0], "x")) {
    std::vector<Entry> entries;
    const bool listed = list_with_7z(alone, "7z", &entries);
    ToolResult r = extract_checked(
        "7Z", {"7z", "x", "-t7z", "-p-", "-y", "-bd", "-bso0", "-bsp0", "--", alone}, listed,
        entries);
    rc = r.ok() ? kPass : kFail;
  } else {
    rc = usage("7Z", args);
  }
  remove_tree(alone_dir);
  return rc;
}

}  // namespace kit
