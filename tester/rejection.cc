// reject_upload: a rename when SYSOPDIR is on the upload's drive, a copy
// through the command interpreter when it is not, and as a last resort a new
// name in the upload's own directory. Results of renames and deletes are not
// examined; the calling stage goes on in every case.
#include "tester/rejection.h"

#include <cctype>

#include "common/files.h"
#include "common/names.h"
#include "common/runner.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/run_state.h"
#include "tester/stages.h"

namespace vok {

UploadParts split_upload_path(std::string_view path) {
  UploadParts p;
  size_t cut = path.find_last_of("\\:");
  size_t name_at = cut == std::string_view::npos ? 0 : cut + 1;
  std::string_view rest = path.substr(name_at);
  size_t dot = rest.find('.');
  p.dir = std::string(path.substr(0, std::min<size_t>(name_at, 67)));
  p.name = std::string(rest.substr(0, std::min<size_t>(dot, 8)));
  if (dot != std::string_view::npos) p.ext = std::string(rest.substr(dot, 4));
  return p;
}

RejectTargets reject_targets(std::string_view upload, std::string_view sysopdir,
                             std::string_view new_ext) {
  UploadParts p = split_upload_path(upload);
  RejectTargets t;
  std::string base = std::string(sysopdir) + "\\" + p.name;
  t.first = base + (new_ext == ".VIR" ? std::string(".VIR") : p.ext);
  t.second = base + std::string(new_ext);
  t.in_place = p.dir + p.name + std::string(new_ext);
  t.new_name = p.name + std::string(new_ext);
  t.same_drive = !p.dir.empty() && std::toupper(static_cast<unsigned char>(p.dir[0])) ==
                                       static_cast<unsigned char>(t.first[0]);
  return t;
}

namespace {

// Anything at all under that name, whatever its attributes.
bool taken(const std::string& path) {
  uint8_t attr = 0;
  return host::dos_get_attr(path, &attr) == 0;
}

void log_renamed(const RejectTargets& t) {
  log_line("      " + run.upload_path + " was renamed to " + t.new_name);
}

}  // namespace

void reject_upload(std::string_view new_ext) {
  const std::string& up = run.upload_path;
  const RejectTargets t = reject_targets(up, cfg.SYSOPDIR, new_ext);

  if (t.same_drive) {
    if (!file_exists(t.first)) {
      host::dos_rename(up, t.first);
      return;
    }
    log_line("      " + t.first + " already exists.");
    log_line("      Unable to \"MOVE\" " + up + " to " + t.first);
    if (!file_exists(t.second)) {
      host::dos_rename(up, t.second);
      log_renamed(t);
      return;
    }
    if (file_exists(t.in_place)) {
      // Copies under the new extension lie in SYSOPDIR and beside the upload.
      log_line("      File exists in two locations on your drive. DELETED!");
      host::dos_delete(up);
      return;
    }
    host::dos_rename(up, t.in_place);
    log_renamed(t);
    return;
  }

  // Another drive. A DOS copy overwrites its target, which would destroy a
  // file quarantined earlier under the same name: a taken first target sends
  // the copy to the second one, and when both are taken the upload is renamed
  // in place, as after a failed copy.
  std::string target = t.first;
  if (taken(target)) {
    log_line("      " + t.first + " already exists.");
    target = taken(t.second) ? std::string() : t.second;
  }
  if (!target.empty()) run_shell("copy " + for_command(up) + " " + for_command(target));
  if (target.empty() || !file_exists(target)) {
    log_line("      Unable to \"MOVE\" " + up + " to " + cfg.SYSOPDIR);
    log_renamed(t);
    host::dos_rename(up, t.in_place);
    return;
  }
  if (file_exists(up)) host::dos_delete(up);
  log_line("      " + up + " was \"MOVED\" to " + target);
}

}  // namespace vok
