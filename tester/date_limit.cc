// The date limit: the upload passes as soon as one entry at the top of the
// workspace is recent enough by DATELIMIT; otherwise it goes to SYSOPDIR as
// ".VOK" and the run ends with 3.
#include <vector>

#include "common/console.h"
#include "common/names.h"
#include "host/disk.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/date_limit_rule.h"
#include "tester/fossil.h"
#include "tester/screens.h"
#include "tester/stages.h"

namespace vok {

namespace {

Outcome reject_too_old(const RunState& run) {
  con_color(kColorFailure);
  con_line(shown(run.upload_path) + " is too old to be tested.");
  log_line("      " + run.upload_path + " is too old to be tested.");
  reject_upload(run, ".VOK");
  clear_workspace(run);
  // Plain text for every caller, ANSI or not.
  send_remote("File was too old to be accepted by this BBS.\n\r");
  send_remote("This file has been moved to a directory for the sysop to view later.\n\r");
  send_remote("Please leave the sysop a note so that he/she can manually \n\r");
  send_remote("validate your file.\n\r");
  drain_output();
  return Outcome::end(kExitTooOld);
}

}  // namespace

Outcome check_date_limit(const RunState& run) {
  if (run.kind == "gif" || run.kind == "td0") return Outcome::go_on();
  const DateLimitRule rule = parse_date_limit(cfg.DATELIMIT);
  const host::DosDate today = host::dos_today();
  // The top level only, hidden and system entries and subdirectories
  // included; names beginning with "." (the two directory entries, and on
  // the host any dot-file) are not looked at.
  // The finder reads each entry as it is reached: the first recent one ends
  // the search without the rest read.
  bool recent = false;
  run.disk->find("*.*", host::kAttrAll, [&](const host::DirEntry& e) {
    if (e.name.empty() || e.name[0] == '.') return true;
    recent = recent_enough(rule, e.date, today);
    return !recent;
  });
  return recent ? Outcome::go_on() : reject_too_old(run);
}

}  // namespace vok
