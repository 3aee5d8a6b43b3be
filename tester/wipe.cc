// wipe_tree empties a directory tree and removes its top; clear_workspace is
// the clearing stage. Neither reports a failure: every error is ignored and
// the next step goes on.
//
// On the host, links, FIFOs and devices are listed as plain files and deleted
// as links (host layer), so a wipe never reaches outside the tree it was given.
#include <string>
#include <vector>

#include "common/console.h"
#include "common/names.h"
#include "host/disk.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

void wipe_tree(std::string_view directory, bool report, unsigned char mask, host::Disk& disk) {
  const std::string dir(directory);
  std::string remembered;
  disk.get_cwd(&remembered);
  // A path that cannot be entered wipes nothing: above all not the current directory.
  if (dir.empty() || disk.chdir(dir) != 0) {
    disk.chdir(remembered);
    return;
  }
  if (!report && mask == host::kAttrAll) {
    // What every caller asks for. The bulk delete and the one-by-one pass
    // after it would together take every file whatever its attributes, so
    // each file costs one removal: no attribute is read or cleared on a file
    // about to go.
    std::vector<host::NameEntry> subdirs;
    disk.delete_files_here(&subdirs);
    for (const host::NameEntry& e : subdirs) {
      disk.set_attr(e.name, host::kAttrDirectory);
      wipe_tree(e.name, false, host::kAttrAll, disk);
    }
  } else {
    // The bulk delete takes every file that is not read-only, hidden or
    // system; the loop below gets the rest and the subdirectories.
    if (!report) disk.wildcard_delete("????????.???");
    disk.find("*.*", mask | host::kAttrDirectory, [&](const host::DirEntry& e) {
      // Only the two directory entries are skipped: on the host a name
      // beginning with "." is a file or directory like any other.
      if (e.name == "." || e.name == "..") return true;
      if (e.attr & host::kAttrDirectory) {
        disk.set_attr(e.name, host::kAttrDirectory);
        wipe_tree(e.name, false, host::kAttrAll, disk);
      } else if ((e.attr & mask) != 0 || mask == 0) {
        disk.set_attr(e.name, 0);
        disk.remove(e.name);
        if (report) con_line("     Deleting  " + shown(dir) + "\\" + shown(e.name));
      }
      return true;
    });
  }

  if (remembered == dir) {
    disk.chdir("..");
  } else if (remembered.size() > dir.size() && remembered.compare(0, dir.size(), dir) == 0 &&
             (dir.back() == '\\' || remembered[dir.size()] == '\\')) {
    // The current directory lay inside the wiped tree. Only a whole path
    // component counts: "D:\VOK" does not hold "D:\VOKTEMP.$$$", and a
    // subdirectory's bare name "D" does not hold "D:\...".
    disk.chdir(dir);
    disk.chdir("..");
  } else {
    disk.chdir(remembered);
  }
  disk.rmdir(dir);
}

void clear_workspace(const RunState& run) {
  con_line("Clearing Temporary Workspace");
  if (ansi_caller()) {
    if (run.imbedded_pass == 1) send_remote(status_mark(kImbeddedRow[1], MarkKind::kPassed));
    send_remote(status_mark(kImbeddedRow[0], MarkKind::kPassed));
    send_remote(status_mark(kClearingRow[0], MarkKind::kWorking));
  } else {
    send_remote("Clearing Temporary disk space\n\r");
  }
  host::Disk& disk = *run.disk;
  wipe_tree(run.workspace_path, false, host::kAttrAll, disk);
  disk.chdir("\\");
  if (!run.workspace_path.empty()) disk.rmdir(run.workspace_path);  // fails quietly when gone
  disk.chdir(cfg.BBSDIR);
  if (ansi_caller()) {
    send_remote(kActivityFinishedClearing);
    send_remote(status_mark(kClearingRow[0], MarkKind::kPassed));
  } else {
    send_remote("Testing Finished.\n\r");
  }
  log_line("      Temp Disk Space Cleared");
  con_line("Testing of " + shown(run.upload_path) + " is complete. ");
}

}  // namespace vok
