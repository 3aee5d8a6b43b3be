// Comment replacement, on the archive in place: the uploader's comment gives
// way to the stamp, piped in through the interpreter's echo, and then to the
// board's HEADFILE where the archiver reads a comment file. Exit codes are
// not read: a damaged archive is the integrity test's business.
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "common/runner.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/kinds.h"
#include "tester/stages.h"

namespace vok {

namespace {

// The kind's stripping command, or nothing for kinds without comments.
void run_strip_command(const RunState& run, std::string_view file) {
  const std::string command = strip_command(cfg, run.kind, file);
  if (!command.empty()) run_shell(command);
}

}  // namespace

void strip_comment(const RunState& run, std::string_view file) {
  log_line("      Stripping Old Comment ");
  con_line("Stripping Old Comment ");
  run_strip_command(run, file);
}

void add_new_comment(const RunState& run, std::string_view file) {
  if (cfg.HEADFILE.find('.') == std::string::npos) return;
  log_line("      Adding Proprietary Comment");
  con_line("Adding New Comment");
  const KindCommands& k = commands_for(run.kind);
  const std::string& tool = tool_path(cfg, k.comment.tool);
  const std::string args =
      std::string(k.comment.sw) + for_command(file) + std::string(k.comment_after) + cfg.HEADFILE;
  switch (k.new_comment) {
    case NewCommentForm::kShellFromFile:
      // zip: the archiver reads the comment from HEADFILE; its output stays
      // on the local console.
      run_shell(tool + args);
      break;
    case NewCommentForm::kProgramWithFile:
      // arj: the comment file's name follows the switch without a blank.
      run_program(tool, args);
      break;
    case NewCommentForm::kStripAgain:
      // pak, arc: they keep the stamp.
      run_strip_command(run, file);
      break;
    case NewCommentForm::kNone:
      break;
  }
}

}  // namespace vok
