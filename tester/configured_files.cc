// DELABLE taken out of the upload before it is extracted, ADDABLE put into
// it once it has passed everything. A ZIP with an "AV" mark is left alone
// when KEEPAV is "Y". Exit codes are not read.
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

bool kept_for_av(const RunState& run) {
  return run.kind == "zip" && cfg.KEEPAV == "Y" && run.av_present == "Y";
}

void run_files_command(const ToolCommand& c, std::string_view file, const std::string& files) {
  if (c.tool == Tool::kNone) return;
  run_program(tool_path(cfg, c.tool), std::string(c.sw) + for_command(file) + " " + files);
}

}  // namespace

void remove_configured_files(const RunState& run, std::string_view file) {
  if (cfg.DELABLE.find('.') == std::string::npos) return;
  con_line("Removing configured files from archive");
  log_line("      Removing Configured Files");
  if (kept_for_av(run)) return;
  run_files_command(commands_for(run.kind).remove, file, cfg.DELABLE);
}

Outcome add_configured_files(RunState& run, std::string_view file) {
  // The imbedded scan left the last inner archive's kind behind.
  bool testable = false;
  VOK_GO_ON(recognise_kind(run, file, &testable));
  if (cfg.ADDABLE.find('.') == std::string::npos) return Outcome::go_on();
  log_line("      Adding Configured files to Archive");
  con_line("Adding Configured Files to Archive");
  if (kept_for_av(run)) {
    log_line("      File has a valid \"AV\". No files added.");
    return Outcome::go_on();
  }
  run_files_command(commands_for(run.kind).add, file, cfg.ADDABLE);
  return Outcome::go_on();
}

}  // namespace vok
