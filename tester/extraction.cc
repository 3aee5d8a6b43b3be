// The expansion: the kind's extractor unpacks `file` into the current
// directory (the workspace, or an inner directory of the imbedded scan).
// Keeping the entries inside that directory is the extractors' duty (kit).
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "common/runner.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/kinds.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

Outcome fail_expansion(const RunState& run) {
  if (ansi_caller())
    send_remote(status_mark(kExpansionRow[run.imbedded_pass], MarkKind::kFailed));
  else
    send_remote("Unable to expand the file\n\r");
  con_color(kColorFailure);
  con_line("Unable to expand " + shown(run.upload_path));
  log_line("      Unable to expand " + run.upload_path);
  reject_upload(run, ".VOK");
  clear_workspace(run);
  return Outcome::end(kExitPassed);
}

Outcome expand_archive(RunState& run, const Subject& subject) {
  const std::string_view file = subject.path;
  const int row = kExpansionRow[run.imbedded_pass];
  if (ansi_caller())
    send_remote(status_mark(row, MarkKind::kWorking));
  else
    send_remote("Expanding the file.\n\r");
  con_line("Extracting The Files From the Archive");
  log_line("      Expanding The Archive.");

  // Pictures and disk images have nothing to unpack.
  const ToolCommand& cmd = commands_for(run.kind).expand;
  uint16_t code = 0;
  // The kit's extractors share one budget per workspace.
  if (std::string ws; host::dos_resolve(run.workspace_path, &ws) == 0) {
    setenv("VOK_WORKSPACE", ws.c_str(), 1);
  }
  if (cmd.tool != Tool::kNone) code = run_program(tool_path(cfg, cmd.tool), tool_args(cmd, file));

  // An inner archive that will not unpack takes the upload's own way out
  // too: what it held would never be scanned.
  if (code != 0) return fail_expansion(run);
  if (!subject.upload) {
    // Its contents now lie here; recognition cleared its read-only bit.
    if (uint16_t err = run.disk->remove(file)) return Outcome::io_error(err);
  }
  if (ansi_caller()) send_remote(status_mark(row, MarkKind::kPassed));
  return Outcome::go_on();
}

}  // namespace vok
