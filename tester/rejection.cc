// reject_upload: a rename when SYSOPDIR is on the upload's drive, a copy
// through the command interpreter when it is not, and as a last resort a new
// name in the upload's own directory. Results of renames and deletes are not
// examined; the calling stage goes on in every case.
#include "tester/rejection.h"

#include <cctype>
#include <memory>
#include <string>

#include "common/names.h"
#include "common/runner.h"
#include "host/disk.h"
#include "tester/activity_log.h"
#include "tester/audit_trail.h"
#include "tester/config.h"
#include "tester/stages.h"

namespace vok {

UploadParts split_upload_path(std::string_view path) {
  UploadParts p;
  size_t cut = path.find_last_of("\\:");
  size_t name_at = cut == std::string_view::npos ? 0 : cut + 1;
  std::string_view rest = path.substr(name_at);
  size_t dot = rest.find('.');
  // Directory and name whole: cut, a long host name would collide with its
  // neighbours in SYSOPDIR, and a long directory would name another one.
  p.dir = std::string(path.substr(0, name_at));
  p.name = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) p.ext = std::string(rest.substr(dot, 4));
  return p;
}

RejectTargets reject_targets(std::string_view upload, std::string_view sysopdir,
                             std::string_view new_ext) {
  UploadParts p = split_upload_path(upload);
  RejectTargets t;
  t.sysop_base = setting_path(sysopdir, p.name);
  t.first = t.sysop_base + (new_ext == ".VIR" ? std::string(".VIR") : p.ext);
  t.second = t.sysop_base + std::string(new_ext);
  t.in_place_base = p.dir + p.name;
  t.in_place = t.in_place_base + std::string(new_ext);
  t.new_name = p.name + std::string(new_ext);
  // A host path is reached by a move whatever drive it lies on.
  const bool host_form = !sysopdir.empty() && sysopdir[0] == '/';
  t.same_drive =
      host_form || (!p.dir.empty() && std::toupper(static_cast<unsigned char>(p.dir[0])) ==
                                          static_cast<unsigned char>(t.first[0]));
  return t;
}

namespace {

// Anything at all under that name, whatever its attributes.
bool taken(host::Disk& disk, const std::string& path) {
  uint8_t attr = 0;
  return disk.get_attr(path, &attr) == 0;
}

// A file that opens for reading and writing; a read-only one or a directory
// counts as missing.
bool file_exists(host::Disk& disk, const std::string& path) {
  std::unique_ptr<host::DiskFile> f;
  return !path.empty() && disk.open(path, host::DosFile::kReadWrite, &f) == 0;
}

std::string leaf_of(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// base + ".V01" ... ".V99": the first name nothing holds, or "".
std::string spare_name(host::Disk& disk, const std::string& base) {
  for (int i = 1; i <= 99; ++i) {
    std::string n = base + (i < 10 ? ".V0" : ".V") + std::to_string(i);
    if (!taken(disk, n)) return n;
  }
  return {};
}

void log_renamed(const RunState& run, const std::string& new_name) {
  log_line("      " + run.upload_path + " was renamed to " + new_name);
}

// Logged by its name alone beside the upload's own, by its whole path when
// it went to SYSOPDIR under a spare name.
bool move_to(const RunState& run, const std::string& target, bool whole_path = false) {
  if (target.empty() || run.disk->rename(run.upload_path, target) != 0) return false;
  note_upload_moved(target);
  log_renamed(run, whole_path ? target : leaf_of(target));
  return true;
}

// The last resort: out of its name in its own directory. A failed upload
// never stays where callers would be offered it, and none is ever deleted.
void rename_in_place(const RunState& run, const RejectTargets& t) {
  host::Disk& disk = *run.disk;
  if (move_to(run, taken(disk, t.in_place) ? spare_name(disk, t.in_place_base) : t.in_place))
    return;
  log_line("      " + run.upload_path + " could not be renamed.");
}

}  // namespace

void reject_upload(const RunState& run, std::string_view new_ext) {
  const std::string& up = run.upload_path;
  const RejectTargets t = reject_targets(up, cfg.SYSOPDIR, new_ext);
  host::Disk& disk = *run.disk;

  if (t.same_drive) {
    if (!file_exists(disk, t.first)) {
      if (disk.rename(up, t.first) == 0) {
        note_upload_moved(t.first);
        return;
      }
      // SYSOPDIR is missing or refuses the move.
      log_line("      Unable to \"MOVE\" " + up + " to " + cfg.SYSOPDIR);
      rename_in_place(run, t);
      return;
    }
    log_line("      " + t.first + " already exists.");
    log_line("      Unable to \"MOVE\" " + up + " to " + t.first);
    if (!file_exists(disk, t.second) && move_to(run, t.second)) return;
    // SYSOPDIR's own names are taken: a spare one there, never a new name
    // beside the upload, where a board that imports its upload directory
    // would offer it (and never a delete).
    if (move_to(run, spare_name(disk, t.sysop_base), true)) return;
    rename_in_place(run, t);
    return;
  }

  // Another drive. A DOS copy overwrites its target, which would destroy a
  // file quarantined earlier under the same name: a taken first target sends
  // the copy to the second one, then to a spare name.
  std::string target = t.first;
  if (taken(disk, target)) {
    log_line("      " + t.first + " already exists.");
    target = taken(disk, t.second) ? spare_name(disk, t.sysop_base) : t.second;
  }
  if (!target.empty()) run_shell("copy " + for_command(up) + " " + for_command(target));
  if (target.empty() || !file_exists(disk, target)) {
    log_line("      Unable to \"MOVE\" " + up + " to " + cfg.SYSOPDIR);
    rename_in_place(run, t);
    return;
  }
  // The copy is verified: a read-only upload goes too.
  if (taken(disk, up)) {
    disk.set_attr(up, host::kAttrArchive);
    disk.remove(up);
  }
  log_line("      " + up + " was \"MOVED\" to " + target);
  note_upload_moved(target);
  // The copy is safe in SYSOPDIR; an upload that could not be deleted still
  // leaves its name.
  if (taken(disk, up)) rename_in_place(run, t);
}

}  // namespace vok
