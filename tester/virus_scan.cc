// The virus scan: the outside scanner (SCANPATH) judges by its exit code
// alone; 0 is clean, anything else fails the upload. A scanner that cannot
// be started returns the host's refused-start value, which is not 0. The
// kit's scanner has one answer more: what it could not unpack to scan is no
// virus, and ends as an archive that cannot be extracted: at once for a
// file scanned alone, after the imbedded sweep for the workspace.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "common/runner.h"
#include "common/tool_codes.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

namespace {

constexpr std::string_view kTreeOptions = " /a /nomem /noexpire /nobreak /nopause /sub";
constexpr std::string_view kFileOptions = " /a /nomem /nopause /noexpire /nobreak";

}  // namespace

std::string scan_args(std::string_view target, bool tree) {
  return " " + for_command(target) + std::string(tree ? kTreeOptions : kFileOptions);
}

namespace {

uint16_t scan(std::string_view target, bool tree) {
  return run_program(cfg.SCANPATH, scan_args(target, tree));
}

// The failure end of a scan that did not pass, or none.
std::optional<Outcome> judged(const RunState& run, uint16_t code) {
  if (code == kToolScanUnreadable) return fail_expansion(run);
  if (code != kToolPassed) return fail_virus_scan(run);
  return std::nullopt;
}

}  // namespace

Outcome run_virus_scan(RunState& run, std::string_view path) {
  const int pass = run.imbedded_pass;
  if (ansi_caller())
    send_remote(status_mark(kScanRow[pass], MarkKind::kWorking));
  else
    send_remote("Beginning Virus Scan.\n\r");
  con_line("Beginning Scan With ViruScan");
  log_line("      Beginning Scan with McAfee's ViruScan");

  // The upload's own bytes outside its entries (a self-extractor's code, entry
  // comments and extra fields, a picture's trailing data) never reach the
  // workspace: the first scan hands the kit's scanner the upload as well.
  std::string upload;
  if (pass == 0 && host::dos_resolve(run.upload_path, &upload) == 0) {
    setenv("VOK_UPLOAD", upload.c_str(), 1);
    setenv("VOK_UPLOAD_KIND", run.kind.c_str(), 1);  // what the workspace was extracted as
  } else {
    unsetenv("VOK_UPLOAD");
  }
  const uint16_t found = scan(path, true);
  unsetenv("VOK_UPLOAD");
  unsetenv("VOK_UPLOAD_KIND");
  // What the scanner could not unpack in the tree waits for the sweep, whose
  // integrity tests have their own say on the archives it knows.
  if (found == kToolScanUnreadable) {
    run.unscanned = true;
  } else if (auto end = judged(run, found)) {
    return *end;
  }

  if (ansi_caller()) {
    send_remote(status_mark(kScanRow[pass], MarkKind::kPassed));
    send_remote(kActivitySearching);
    send_remote(status_mark(kImbeddedRow[pass], MarkKind::kWorking));
  } else {
    send_remote("Passed Virus Scan.\n\r");
  }
  return Outcome::go_on();
}

Outcome fail_virus_scan(const RunState& run) {
  if (ansi_caller())
    send_remote(status_mark(kScanRow[run.imbedded_pass], MarkKind::kFailed));
  else if (run.imbedded_pass == 1)
    send_remote("File has failed The Virus Scan\n\r");
  else
    send_remote("File has failed the Virus Scan\n\r");
  con_color(kColorFailure);
  con_line(shown(run.upload_path) + " has failed the Scan portion of VOK Quorvex.");
  log_line("      " + run.upload_path + " failed the Scan portion of VOK Quorvex.");
  reject_upload(run, ".VIR");
  clear_workspace(run);  // deletes nothing when no workspace was chosen
  // Both only with a caller on line; the hang-up comes first.
  if (remote_active() && cfg.DROPGOOF == "Y") fossil_drop_dtr();
  if (remote_active() && cfg.REBOPT == "Y") fossil_reboot();  // returns on this host
  return Outcome::end(kExitVirus);
}

Outcome scan_untested_archive(const RunState& run, std::string_view file) {
  // As an upload of that kind is: the kit's scanner looks inside the kinds
  // ClamAV cannot read.
  if (auto end = judged(run, scan(file, false))) return *end;
  return Outcome::go_on();
}

Outcome scan_only(const RunState& run) {
  const std::string& up = run.upload_path;
  con_line("This file Type has not been configured for testing");
  con_line(shown(up) + " will simply be virus scanned");
  const std::string name = shown(up.substr(up.find_last_of('\\') + 1));
  if (ansi_caller()) {
    send_remote(name_field(name));
    send_remote(kScanAloneWorking);
  } else {
    send_remote("This \"type\" will be virus scanned only.\n\r");
  }
  if (auto end = judged(run, scan(up, false))) return *end;
  if (ansi_caller())
    send_remote(kScanAlonePassed);
  else
    send_remote("File test complete.\n\r");
  return Outcome::pass();
}

}  // namespace vok
