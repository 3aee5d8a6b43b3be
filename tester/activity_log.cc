#include "tester/activity_log.h"

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/files.h"
#include "common/names.h"
#include "common/runner.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/dos_lock.h"
#include "tester/audit_trail.h"
#include "tester/config.h"

namespace vok {

namespace {

std::string log_path;
std::string old_path;
bool unavailable_told = false;

// A log that cannot be written does not stop the run; the sysop is told once.
void tell_unavailable() {
  if (unavailable_told) return;
  unavailable_told = true;
  con_line("Activity log " + shown(log_path) + " is unavailable; this run is not logged.");
}

void make_sure_log_exists() {
  host::DosFile f;
  if (f.open(log_path, host::DosFile::kRead) == 0) return;
  // Another node may have made it in between.
  uint16_t err = host::dos_create_new(log_path);
  if (err != 0 && err != host::kDosFileExists) tell_unavailable();
}

bool same_letters(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool past_limit() {
  host::DosFinder finder;
  host::DirEntry entry;
  // DOS keeps names in capitals; a host file system may not.
  return finder.first(log_path, host::kAttrAll, &entry) == 0 &&
         same_letters(entry.name, "VOKQUO.LOG") && entry.size > static_cast<int64_t>(cfg.log_limit);
}

}  // namespace

void start_log(std::string_view upload_path) {
  log_path = setting_path(cfg.BBSDIR, "VOKQUO.LOG");
  old_path = setting_path(cfg.BBSDIR, "VOKQUO.OLD");
  // The kit's extractors say here which cap stopped them.
  setenv("VOK_ACTIVITY_LOG", log_path.c_str(), 1);
  make_sure_log_exists();

  if (past_limit()) {
    // Nodes that start together rotate once: the first renames, the others
    // find the fresh log below the limit and keep the rotated copy.
    host::DosLock lock;
    lock.lock(cfg.BBSDIR);
    if (past_limit()) {
      if (file_exists(old_path)) host::dos_delete(old_path);
      run_shell("REN " + for_command(log_path) + " VOKQUO.OLD >nul");
      make_sure_log_exists();
      // The audit trail goes with its log.
      const std::string audit = audit_path();
      if (!audit.empty() && file_exists(audit)) {
        const std::string old_audit = rotated_audit_path(audit);
        if (file_exists(old_audit)) host::dos_delete(old_audit);
        host::dos_rename(audit, old_audit);
      }
    }
  }
  // The scanner's own notes (its daemon down, the fallback taken) join this log.
  std::string host_log;
  if (host::dos_resolve(log_path, &host_log) == 0) setenv("VOK_RUN_LOG", host_log.c_str(), 1);

  host::DosDate d = host::dos_today();
  log_line(" ");
  std::string sep;
  for (int i = 0; i < 19; ++i) sep += "* - ";
  sep += "* ";
  log_line(sep);
  log_line(" ");
  log_line("TESTING----> " + std::string(upload_path) + " <---- ON " + std::to_string(d.month) +
           "/" + std::to_string(d.day) + "/" + std::to_string(d.year));
}

void log_line(std::string_view text) {
  if (log_path.empty()) return;
  // No byte of a line may break the line structure, whatever a name held.
  std::string line = shown(text);
  line += "\r\n";
  // One write per line: lines of runs on other nodes never break into it.
  uint16_t err = host::dos_append_file(log_path, line);
  if (err == host::kDosFileNotFound) {
    // Another node is rotating: the line goes into the fresh log.
    uint16_t made = host::dos_create_new(log_path);
    if (made == 0 || made == host::kDosFileExists) err = host::dos_append_file(log_path, line);
  }
  if (err != 0) tell_unavailable();
}

}  // namespace vok
