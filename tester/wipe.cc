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
#include "host/dos_fs.h"
#include "host/dos_list.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

void wipe_tree(std::string_view directory, bool report, unsigned char mask) {
  const std::string dir(directory);
  std::string remembered;
  host::dos_get_cwd(0, &remembered);
  // A path that cannot be entered wipes nothing: above all not the current directory.
  if (dir.empty() || host::dos_chdir(dir) != 0) {
    host::dos_chdir(remembered);
    return;
  }
  if (!report && mask == host::kAttrAll) {
    // What every caller asks for. The bulk delete and the one-by-one pass
    // after it would together take every file whatever its attributes, so
    // each file costs one removal: no attribute is read or cleared on a file
    // about to go.
    std::vector<host::NameEntry> subdirs;
    host::dos_delete_files(&subdirs);
    for (const host::NameEntry& e : subdirs) {
      host::dos_set_attr(e.name, host::kAttrDirectory);
      wipe_tree(e.name, false, host::kAttrAll);
    }
  } else {
    // The bulk delete takes every file that is not read-only, hidden or
    // system; the loop below gets the rest and the subdirectories.
    if (!report) host::dos_wildcard_delete("????????.???");
    host::DosFinder finder;
    host::DirEntry e;
    for (uint16_t err = finder.first("*.*", mask | host::kAttrDirectory, &e); err == 0;
         err = finder.next(&e)) {
      // Only the two directory entries are skipped: on the host a name
      // beginning with "." is a file or directory like any other.
      if (e.name == "." || e.name == "..") continue;
      if (e.attr & host::kAttrDirectory) {
        host::dos_set_attr(e.name, host::kAttrDirectory);
        wipe_tree(e.name, false, host::kAttrAll);
      } else if ((e.attr & mask) != 0 || mask == 0) {
        host::dos_set_attr(e.name, 0);
        host::dos_delete(e.name);
        if (report) con_line("     Deleting  " + shown(dir) + "\\" + shown(e.name));
      }
    }
  }

  if (remembered == dir) {
    host::dos_chdir("..");
  } else if (remembered.size() > dir.size() && remembered.compare(0, dir.size(), dir) == 0 &&
             (dir.back() == '\\' || remembered[dir.size()] == '\\')) {
    // The current directory lay inside the wiped tree. Only a whole path
    // component counts: "D:\VOK" does not hold "D:\VOKTEMP.$$$", and a
    // subdirectory's bare name "D" does not hold "D:\...".
    host::dos_chdir(dir);
    host::dos_chdir("..");
  } else {
    host::dos_chdir(remembered);
  }
  host::dos_rmdir(dir);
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
  wipe_tree(run.workspace_path, false, host::kAttrAll);
  host::dos_chdir("\\");
  if (!run.workspace_path.empty()) host::dos_rmdir(run.workspace_path);  // fails quietly when gone
  host::dos_chdir(cfg.BBSDIR);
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
