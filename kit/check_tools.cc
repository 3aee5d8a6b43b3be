// GIFTEST.EXE, TDCHECK.EXE and HYPER.EXE.
#include "kit/kit.h"

namespace kit {

namespace {

int checked_file(std::string_view role, const std::vector<std::string>& args, std::string* path) {
  if (args.size() != 2 || !arg_eq(args[0], "-t")) return usage(role, args);
  return map_path(args[1], path) ? kPass : kFail;
}

}  // namespace

int giftest_main(const std::vector<std::string>& args) {
  std::string gif;
  if (int rc = checked_file("GIFTEST", args, &gif); rc != kPass) return rc;
  // gif2rgb decodes every frame; its picture goes nowhere. "-o" would write
  // side files, so the output stays on stdout.
  ToolRun run;
  run.argv = {"gif2rgb", "-1", gif};
  run.stdout_null = true;
  return test_verdict(run_tool(run), 0);
}

int tdcheck_main(const std::vector<std::string>& args) {
  std::string image;
  if (int rc = checked_file("TDCHECK", args, &image); rc != kPass) return rc;
  // libdsk reads the Teledisk headers and tracks; sector data is not checked.
  ToolRun run;
  run.argv = {"dskid", "-type", "tele", image};
  return test_verdict(run_tool(run), 0);
}

int hyper_main(const std::vector<std::string>& args) {
  (void)args;
  say("HYPER: no tool on this system reads HYPER archives");
  return kFail;
}

}  // namespace kit
