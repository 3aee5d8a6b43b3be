// The hack list: the first check of every run. A listed name is not tested
// at all; the upload goes to SYSOPDIR as ".VOK" and the run ends with 4.
#include <memory>
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "host/disk.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/hack_name.h"
#include "tester/screens.h"
#include "tester/stages.h"

namespace vok {

namespace {

// The whole list, read as a DOS text file: a file that cannot be opened or
// read ends the run with an I/O error before anything is tested.
uint16_t read_hack_list(host::Disk& disk, std::string* out) {
  std::unique_ptr<host::DiskFile> f;
  if (uint16_t err = disk.open(cfg.HACKLIST, host::DosFile::kRead, &f)) return err;
  int64_t size = 0;
  if (uint16_t err = f->size(&size)) return err;
  std::string contents;
  char buf[4096];
  for (int64_t at = 0; at < size;) {
    size_t got = 0;
    if (uint16_t err = f->read_at(at, buf, sizeof buf, &got)) return err;
    if (got == 0) break;
    contents.append(buf, got);
    // Nothing after a Ctrl-Z is ever read.
    if (contents.find('\x1a', contents.size() - got) != std::string::npos) break;
    at += static_cast<int64_t>(got);
  }
  f.reset();
  *out = std::move(contents);
  return 0;
}

Outcome reject_listed(const RunState& run) {
  con_color(kColorFailure);
  con_line(shown(run.upload_path) + " is present in the hack list.");
  log_line("      " + run.upload_path + " is present in the hack list.");
  reject_upload(run, ".VOK");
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
  return Outcome::end(kExitHackListed);
}

}  // namespace

Outcome check_hack_list(RunState& run) {
  if (cfg.HACKLIST.size() < 2) return Outcome::go_on();
  const std::string name = hack_name(run.upload_path);
  std::string list;
  if (uint16_t err = read_hack_list(*run.disk, &list)) return Outcome::io_error(err);
  if (hack_list_matches(list, name)) return reject_listed(run);
  return Outcome::go_on();
}

}  // namespace vok
