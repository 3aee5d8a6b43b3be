// SCAN.EXE over ClamAV's clamscan with the kit's own signature database.
//
// The tester hands a directory with "/sub" (the tree options) or a single
// file. clamscan answers 0 clean, 1 found, 2 error; anything but 0 fails the
// upload. Nothing is ever downloaded: the database lies beside the kit.
#include <sys/stat.h>

#include <cstdlib>

#include "host/dos_fs.h"
#include "kit/kit.h"

namespace kit {

namespace {

constexpr int kScanError = 2;

std::string signature_db() {
  const char* db = std::getenv("VOK_SCAN_DB");
  if (db && *db) return db;
  return kit_dir() + "/vok.ndb";
}

// clamscan names what it found by host path; the sysop reads DOS paths.
void show_findings(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    size_t cut = line.rfind(": ");
    std::string dos;
    if (cut != std::string::npos && host::dos_from_host(line.substr(0, cut), &dos)) {
      line = dos + line.substr(cut);
    }
    say(line);
  }
}

}  // namespace

int scan_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage("SCAN", args);
  std::string target;
  if (!map_path(args[0], &target)) {
    say("SCAN: cannot find " + args[0]);
    return kScanError;
  }
  bool sub = false;
  for (size_t i = 1; i < args.size(); ++i) sub |= arg_eq(args[i], "/sub");
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    say("SCAN: cannot find " + args[0]);
    return kScanError;
  }
  ToolRun run;
  run.argv = {"clamscan",
              "--no-summary",
              "--infected",
              "--follow-dir-symlinks=0",
              "--follow-file-symlinks=0",
              "--max-filesize=1024M",
              "--max-scansize=1024M",
              "-d",
              signature_db()};
  if (sub) run.argv.push_back("-r");
  run.argv.push_back("--");
  run.argv.push_back(target);
  run.capture = true;
  ToolResult r = run_tool(run);
  show_findings(r.out);
  if (!r.started || r.timed_out || r.signal != 0) return kScanError;
  if (r.exit_code == 0 || r.exit_code == 1) return r.exit_code;
  return kScanError;
}

}  // namespace kit
