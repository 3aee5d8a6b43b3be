// The test run: start-up, the command-line check, the stages in their fixed
// order, and the one place where a run ends. The exit codes are in
// exit_codes.h; the stages hand back their outcome (outcome.h).
#include "tester/driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "host/rewrites.h"
#include "host/scan_record.h"
#include "host/serial_port.h"
#include "host/terminal.h"
#include "tester/activity_log.h"
#include "tester/audit_trail.h"
#include "tester/config.h"
#include "tester/contract.h"
#include "tester/exit_codes.h"
#include "tester/fossil.h"
#include "tester/kinds.h"
#include "tester/outcome.h"
#include "tester/run_state.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

namespace {

// With the caller on stdio, the local console moves to stderr (or away from
// it, when stderr is the caller's line too).
void set_up_console() {
  for (int n = 1; n <= 8; ++n) {
    const std::optional<host::LinkSpec> link = host::port_link(n - 1);
    if (link && link->base == "stdio") host::Console::get().use_stderr();
  }
  host::Console::get();
}

bool command_line_ok(const std::string& path) {
  return path.find(":\\") == 1;
}

Outcome end_bad_command_line() {
  con_line("Proper syntax is VOKQUO.EXE {drive:\\path\\filename.ext}");
  con_line("ie. C:\\UTILS\\VOKQUO.EXE D:\\TOTEST\\TESTABLE.ZIP");
  log_line("Error in the filename supplied... must specify complete path ");
  log_line("   and filename for the file that you wish to be tested.");
  log_line("Please check the settings used to create the command line for this program");
  return Outcome::end(kExitPassed);
}

Outcome end_missing_upload(const RunState& run) {
  log_line(run.upload_path + " Does Not Exist!");
  con_line(shown(run.upload_path) + " Does Not Exist!");
  if (ansi_caller())
    send_remote(kMessageNotFound);
  else
    send_remote("Unable to locate the file... Please inform the SYSOP.\n\r");
  return Outcome::end(kExitPassed);
}

// There, but not to be opened for reading and writing (read-only, or the
// host refuses it): it cannot be tested, and is never left for callers
// under its name as if it had passed.
Outcome keep_untestable_upload(const RunState& run, uint16_t open_error) {
  log_line("   " + run.upload_path + " cannot be opened for testing (DOS error " +
           std::to_string(open_error) + ")");
  con_line(shown(run.upload_path) + " cannot be opened for testing.");
  if (ansi_caller())
    send_remote(kMessageSavedForLater);
  else
    send_remote("The file cannot be tested now... It has been saved for the SYSOP.\n\r");
  reject_upload(run, ".VOK");
  uint8_t attr = 0;
  if (run.disk->get_attr(run.upload_path, &attr) == 0) return Outcome::io_error(open_error);
  return Outcome::end(kExitPassed);
}

// Rewrites of killed runs leave copies of untested uploads beside the
// upload, where callers would be offered them; only dead ones go.
void sweep_upload_area(const RunState& run) {
  std::string host_path;
  if (host::dos_resolve(run.upload_path, &host_path) != 0) return;
  const size_t cut = host_path.find_last_of('/');
  if (cut != std::string::npos && cut > 0) host::remove_dead_rewrites(host_path.substr(0, cut));
}

Outcome check_upload_opens(const RunState& run) {
  std::unique_ptr<host::DiskFile> f;
  const uint16_t err = run.disk->open(run.upload_path, host::DosFile::kReadWrite, &f);
  if (err == 0) return Outcome::go_on();
  uint8_t attr = 0;
  if (run.disk->get_attr(run.upload_path, &attr) == 0 && (attr & host::kAttrDirectory) == 0)
    return keep_untestable_upload(run, err);
  return end_missing_upload(run);
}

// A kind the board has no tools for is only scanned, which ends the run.
Outcome recognise_upload(RunState& run) {
  bool testable = false;
  VOK_GO_ON(note_step("kind", recognise_kind(run, run.upload_path, &testable)));
  note_upload_kind(run.kind);
  return testable ? Outcome::go_on() : note_step("scan alone", scan_only(run));
}

// Every step of a run, up to the one that ends it.
Outcome run_steps(RunState& run) {
  set_up_console();                // 1
  guard_exit_on_signals();
  if (!load_config(run.params)) {  // 2
    con_line("NOT CONFIGURED");    // 3
    con_line("Please read the documentation before attempting to run this tester.");
    return Outcome::end(kExitPassed);
  }
  run.configured = true;
  run.av_present = "NO";  // 4; 5 and 8 are derived by load_config
  if (fossil_open(cfg.fossil_port)) set_remote_active(true);  // 6
  if (cfg.COMPORT == "0") set_remote_active(false);           // 7
  run.imbedded_pass = 0;                                      // 9
  if (remote_active()) probe_ansi();                          // 10
  paint_local_screen(run.upload_path);                        // 11
  con_color(kColorStage);                                     // 12
  start_log(run.upload_path);                                 // 13
  start_audit();

  if (!command_line_ok(run.upload_path)) return end_bad_command_line();  // 14
  sweep_upload_area(run);
  VOK_GO_ON(check_upload_opens(run));  // 15
  guard_upload_on_signals(run.upload_path);
  // What the kit tests sound after a rewrite it need not test again.
  host::tested_record_open(run.upload_path);

  const std::string& up = run.upload_path;
  const Subject upload{up, true};
  VOK_GO_ON(note_step("hack list", check_hack_list(run)));                                  // 16
  VOK_GO_ON(recognise_upload(run));                                                         // 17
  strip_comment(run, up);                                                                   // 18
  add_new_comment(run, up);                                                                 // 19
  VOK_GO_ON(note_step("integrity", crc_test(run, upload)));                                 // 20
  remove_configured_files(run, up);                                                         // 21
  VOK_GO_ON(note_step("workspace", choose_workspace(run)));                                 // 22
  VOK_GO_ON(note_step("extraction", expand_archive(run, upload)));                          // 23
  if (cfg.DATELIMIT.size() > 2) VOK_GO_ON(note_step("date limit", check_date_limit(run)));  // 24
  VOK_GO_ON(note_step("virus scan", run_virus_scan(run, run.workspace_path)));              // 25
  VOK_GO_ON(note_step("imbedded", scan_imbedded(run)));                                     // 26
  VOK_GO_ON(note_step("files added", add_configured_files(run, up)));                       // 27
  clear_workspace(run);                                                                     // 28

  drain_output();            // 29
  con_color(kColorClosing);  // 30
  con_line("All VOK Quorvex activity is complete. ");
  return Outcome::pass();  // 31
}

// The one end of every run: the board's exit contract has its say, the
// console and the link are flushed, and the process ends.
[[noreturn]] void end_run(RunState& run, const Outcome& outcome) {
  int code = outcome.code;
  if (outcome.way == Outcome::Way::kIoError)
    con_line("I/O error " + std::to_string(code) + ": VOK Quorvex cannot go on.");
  if (outcome.way == Outcome::Way::kPass) run.passed = true;
  const int before = code;
  code = apply_contract(run, code);
  write_audit_record(run, before, code);
  fossil_flush_at_exit();
  host::Console::get().flush();
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

int run_tester(int argc, char** argv) {
  host::dos_init();
  RunState run;
  for (int i = 1; i < argc; ++i) run.params.emplace_back(argv[i]);
  // Linux boards pass their own paths: a host path below a mapped root
  // becomes its DOS form before anything reads it.
  if (!run.params.empty() && !run.params[0].empty() && run.params[0][0] == '/') {
    std::string dos;
    if (host::dos_from_host(run.params[0], &dos)) run.params[0] = dos;
  }
  run.upload_path = run.params.empty() ? std::string() : run.params[0];
  end_run(run, run_steps(run));
}

}  // namespace vok
