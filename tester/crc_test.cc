// The integrity test: the kind's own tester (or the GIF or Teledisk checker)
// judges the file; a fault ends the run at once, with the upload in place.
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "common/runner.h"
#include "common/tool_codes.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/kinds.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

namespace {

Outcome fail_crc(const RunState& run, std::string_view console, std::string_view log, int code) {
  con_color(kColorCrcFailure);
  con_line(console);
  log_line(log);
  if (ansi_caller())
    send_remote(status_mark(kCrcRow[run.imbedded_pass], MarkKind::kFailed));
  else
    send_remote("File Has failed the CRC test.\n\r");
  return Outcome::end(code);
}

}  // namespace

Outcome crc_test(RunState& run, const Subject& subject) {
  const std::string_view file = subject.path;
  const bool inner = !subject.upload;
  if (inner) run.imbedded_pass = 1;
  size_t cut = file.find_last_of('\\');
  const std::string display = shown(cut == std::string_view::npos ? file : file.substr(cut + 1));

  if (!ansi_caller()) {
    send_remote("Performing CRC test on " + display + ".\n\r");
  } else if (!inner) {
    send_remote(name_field(display));
    send_remote(kActivityUndefined);
    send_remote(status_mark(kCrcRow[0], MarkKind::kWorking));
  } else {
    send_remote(activity_crc_name(display));
    for (std::string_view text : kPanelReset) send_remote(text);
  }
  con_line(" ");
  con_line("Performing CRC Test");
  log_line("      Commencing CRC test");

  const ToolCommand& cmd = commands_for(run.kind).crc;
  // Every comparison is on the whole 16-bit value: a tool ended by
  // Ctrl-Break (256 and up) is a failure, never a disk error or a GIF pass.
  const uint16_t code = run_program(tool_path(cfg, cmd.tool), tool_args(cmd, file));

  if (run.kind == "gif" && code == kToolGifPassed) {
    if (ansi_caller())
      send_remote(status_mark(kCrcRow[run.imbedded_pass], MarkKind::kPassed));
    else
      send_remote("Giftest has passed the file.\n\r");
    return Outcome::go_on();
  }
  if (code == kToolDiskError)
    return fail_crc(run, "File failed CRC Test due to disk error",
                    "      Failed CRC test due to disk error", kExitDiskError);
  if (code != 0)
    return fail_crc(run, "File failed CRC Test", "      Failed CRC test",
                    run.imbedded_pass == 1 ? kExitInnerCrcFailed : kExitCrcFailed);
  if (ansi_caller()) send_remote(status_mark(kCrcRow[inner ? 1 : 0], MarkKind::kPassed));
  return Outcome::go_on();
}

}  // namespace vok
