// The hack list: the first check of every run. A listed name is not tested
// at all; the upload goes to SYSOPDIR as ".VOK" and the run ends with 4.
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/exit_codes.h"
#include "tester/fossil.h"
#include "tester/hack_name.h"
#include "tester/run_state.h"
#include "tester/screens.h"
#include "tester/stages.h"

namespace vok {

namespace {

// The whole list, read as a DOS text file: a file that cannot be opened or
// read ends the run with an I/O error before anything is tested.
std::string read_hack_list() {
  host::DosFile f;
  if (uint16_t err = f.open(cfg.HACKLIST, host::DosFile::kRead)) end_with_io_error(err);
  int64_t size = 0;
  if (uint16_t err = f.size(&size)) end_with_io_error(err);
  std::string contents;
  char buf[4096];
  for (int64_t at = 0; at < size;) {
    size_t got = 0;
    if (uint16_t err = f.read_at(at, buf, sizeof buf, &got)) end_with_io_error(err);
    if (got == 0) break;
    contents.append(buf, got);
    // Nothing after a Ctrl-Z is ever read.
    if (contents.find('\x1a', contents.size() - got) != std::string::npos) break;
    at += static_cast<int64_t>(got);
  }
  f.close();
  return contents;
}

[[noreturn]] void reject_listed() {
  con_color(kColorFailure);
  con_line(shown(run.upload_path) + " is present in the hack list.");
  log_line("      " + run.upload_path + " is present in the hack list.");
  reject_upload(".VOK");
  // Plain text for every caller, ANSI or not.
  send_remote("That file has the same name as a file \n\r");
  send_remote("marked by the sysop for rejection. For this reason the file\n\r");
  send_remote("will not be tested. It has been moved to an area available\n\r");
  send_remote("only to the sysop.\n\r");
  send_remote("The sysop has rejected this file for a\n\r");
  send_remote("reason. I suggest that you inform the sysop that you have\n\r");
  send_remote("uploaded this file and perhaps find out why he/she has rejected\n\r");
  send_remote("it. It is possible that that file is dangerous.\n\r");
  drain_output();
  end_run(kExitHackListed);
}

}  // namespace

void check_hack_list() {
  if (cfg.HACKLIST.size() < 2) return;
  const std::string name = hack_name(run.upload_path);
  if (hack_list_matches(read_hack_list(), name)) reject_listed();
}

}  // namespace vok
