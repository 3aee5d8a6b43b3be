// choose_workspace: the first candidate drive with more than twice the
// upload's size free gets VOKTEMP.$$$ in its root, which becomes current.
// Behind that name every run has a directory of its own (host/workspace.h),
// so nodes that share a drive map never share a workspace.
#include "tester/workspace.h"

#include <memory>
#include <string>

#include "host/dos_fs.h"
#include "host/drives.h"
#include "host/scan_record.h"
#include "host/workspace.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

int temp_drive_number(std::string_view setting) {
  if (setting.size() == 1 && setting[0] >= 'C' && setting[0] <= 'J') return setting[0] - 'A' + 1;
  return 0;
}

int pick_candidate(std::string_view first, std::string_view second, std::string_view third,
                   int64_t need, const std::function<int64_t(int)>& free_of) {
  int n[3];
  n[0] = temp_drive_number(first);
  n[1] = temp_drive_number(second);
  if (n[1] == 0) n[1] = n[0];
  n[2] = temp_drive_number(third);
  if (n[2] == 0) n[2] = n[1];
  // A FIRSTTEMP that names no drive is never asked: DOS would take drive
  // number 0 for the current drive, which is not what the board configured.
  if (n[0] != 0 && free_of(n[0]) > need) return 0;
  if (n[1] != n[0] && free_of(n[1]) > need) return 1;
  if (n[2] != n[1] && free_of(n[2]) > need) return 2;
  return -1;
}

namespace {

void remove_stale_workspace(const std::string& dos_path) {
  std::string here;
  host::dos_get_cwd(0, &here);
  wipe_tree(dos_path, false, host::kAttrAll);
  // Back on our own drive, the wiped one still counts the tree as its current
  // directory, which DOS does not remove.
  host::dos_chdir(dos_path.substr(0, 3));
  host::dos_rmdir(dos_path);
  host::dos_chdir(here);
}

}  // namespace

Outcome choose_workspace(RunState& run) {
  const std::string& up = run.upload_path;
  host::Disk& disk = *run.disk;
  disk.set_attr(up, host::kAttrArchive);  // a refusal is ignored
  int64_t size = 0;
  {
    std::unique_ptr<host::DiskFile> f;
    uint16_t err = disk.open(up, host::DosFile::kRead, &f);
    if (err == 0) err = f->size(&size);
    if (err != 0) return Outcome::io_error(err);
  }
  // 64-bit: twice a 1.5 GB upload must not wrap negative.
  const int64_t need = 2 * size;
  const std::string* settings[3] = {&cfg.FIRSTTEMP, &cfg.SECTEMP, &cfg.THIRDTEMP};
  // Workspaces of runs that were killed hold scratch space the choice below
  // should see. A tag inherited from whoever started us is not ours.
  host::workspace_untag();
  for (const std::string* s : settings) {
    if (temp_drive_number(*s) != 0) host::workspace_sweep((*s)[0], remove_stale_workspace);
  }
  host::workspace_tag();
  int chosen = pick_candidate(cfg.FIRSTTEMP, cfg.SECTEMP, cfg.THIRDTEMP, need, host::disk_free);
  if (chosen < 0) return reject_no_space(run);

  run.workspace_path = *settings[chosen] + ":\\VOKTEMP.$$$";
  if (disk.mkdir(run.workspace_path) != 0) {
    // Most often left behind by a run that did not finish.
    wipe_tree(run.workspace_path, false, host::kAttrAll, disk);
    disk.mkdir(run.workspace_path);
  }
  // Until the run ends; a run that cannot take it still has a directory no
  // live run's sweep touches, by its owner's process id.
  host::workspace_hold(run.workspace_path);
  // What the run's scans found clean lives as long as the run.
  host::scan_record_open(run.workspace_path);
  if (uint16_t err = disk.chdir(run.workspace_path)) return Outcome::io_error(err);
  return Outcome::go_on();
}

Outcome reject_no_space(const RunState& run) {
  if (ansi_caller()) {
    send_remote(kMessageNoSpace);
    send_remote(kMessageSavedForLater);
  } else {
    send_remote("Insufficient space to test this file. Please inform the SYSOP.\n\r");
  }
  log_line("   There is Insufficient Drive Space to Test this File");
  reject_upload(run, ".VOK");
  return Outcome::end(kExitPassed);
}

}  // namespace vok
