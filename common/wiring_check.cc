#include "common/wiring_check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/host_conf.h"
#include "common/names.h"
#include "common/runner.h"
#include "host/capture.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/drives.h"
#include "host/process.h"
#include "host/temp_file.h"

namespace vok::wiring {

namespace {

constexpr size_t kProgramPathMax = 79;  // what a DOS program path holds

int g_failures = 0;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void ok(const std::string& what) {
  std::printf("ok %s\n", shown(what).c_str());
}

void fail(const std::string& what, const std::string& todo) {
  std::printf("FAIL %s: %s\n", shown(what).c_str(), shown(todo).c_str());
  ++g_failures;
}

void count_failure() {
  ++g_failures;
}

int failures() {
  return g_failures;
}

void reset_failures() {
  g_failures = 0;
}

std::string dos_error_text(uint16_t err) {
  switch (err) {
    case host::kDosFileNotFound:
      return "no such file";
    case host::kDosPathNotFound:
      return "no such directory";
    case host::kDosAccessDenied:
      return "access denied";
    case host::kDosInvalidDrive:
      return "no such drive";
    default:
      return "DOS error " + std::to_string(err);
  }
}

char drive_of(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return 0;
}

std::string map_hint(char drive) {
  return std::string("map drive ") + drive + " with VOK_DRIVE_" + drive +
         "=/host/dir in vokhost.conf";
}

bool fail_if_drive_missing(const std::string& what, char drive) {
  const std::string var = std::string("VOK_DRIVE_") + drive;
  const std::string v = env(var.c_str());
  if (v.empty() || host::drive_root(drive)) return false;
  fail(what + ": drive " + drive + "'s directory " + v + " does not exist",
       "create it (mkdir -p " + v + ") before the first run, or correct " + var);
  return true;
}

uint16_t writable_dir(const std::string& dir, bool* is_dir) {
  uint8_t attr = 0;
  *is_dir = false;
  if (uint16_t err = host::dos_get_attr(dir, &attr)) return err;
  *is_dir = (attr & host::kAttrDirectory) != 0;
  if (!*is_dir) return host::kDosPathNotFound;
  const std::string name = "VC" + std::to_string(host::process_id() % 1000000) + ".CHK";
  std::string probe = dir;
  if (probe.back() != '\\' && probe.back() != '/') probe += probe[0] == '/' ? '/' : '\\';
  probe += name;
  if (uint16_t err = host::dos_create_new(probe)) return err;
  host::dos_delete(probe);
  return 0;
}

void check_host_conf() {
  const HostConfLoad& h = host_conf_load();
  if (!h.error.empty()) {
    // A run goes on without it, on the environment's settings alone.
    fail("host map file " + h.path + " cannot be read (" + h.error + ")",
         h.named ? "point VOK_HOST_CONF at a regular file of NAME=VALUE lines, or unset it"
                 : "make it a readable regular file of NAME=VALUE lines, or remove it");
    return;
  }
  if (!h.found) {
    ok("host map file: none at " + h.path + "; the settings come from the environment");
    return;
  }
  for (const HostConfProblem& p : h.conf.problems) {
    fail("host map file " + h.path + " line " + std::to_string(p.line) + " \"" + p.text +
             "\": " + p.why,
         "write NAME=VALUE with a name of the README's settings table, or begin the line "
         "with # (a run ignores this line)");
  }
  std::string kept;
  for (const std::string& k : h.kept) kept += (kept.empty() ? "" : " ") + k;
  if (h.conf.problems.empty()) {
    ok("host map file " + h.path + ": " + std::to_string(h.conf.settings.size()) + " settings" +
       (kept.empty() ? "" : "; set in the environment, which wins: " + kept));
  }
}

void check_drives() {
  int mapped = 0;
  for (char l = 'C'; l <= 'Z'; ++l) {
    const std::string var = std::string("VOK_DRIVE_") + l;
    const std::string v = env(var.c_str());
    if (!v.empty()) {
      if (host::drive_root(l))
        ok("drive " + std::string(1, l) + " is " + *host::drive_root(l));
      else if (!host::host_path_exists(v))
        fail(var + "=" + v + " does not exist",
             "create it (mkdir -p " + v + ") before the first run, or correct " + var);
      else
        fail(var + "=" + v + " is not a directory", "create it, or correct " + var);
      ++mapped;
    }
    const std::string cap_var = std::string("VOK_FREE_") + l;
    const std::string cap = env(cap_var.c_str());
    if (!cap.empty() && cap.find_first_not_of("0123456789") != std::string::npos)
      fail(cap_var + "=" + cap + " is not a number of bytes",
           "write the quota in bytes, or unset it");
  }
  if (mapped == 0) fail("drive map: no VOK_DRIVE_x is set", map_hint('C'));
}

void check_comspec(const std::string& uses) {
  const std::string c = host::comspec();
  if (c.empty()) {
    fail("COMSPEC is unset: " + uses + " are skipped",
         "set COMSPEC to the path of vokcmd (COMSPEC=/path/to/vokcmd in vokhost.conf)");
    return;
  }
  if (c.size() > kProgramPathMax) {
    fail("COMSPEC is " + std::to_string(c.size()) + " characters long: " + uses + " would fail",
         "name vokcmd by a path of at most 79 characters (a symlink in a short directory)");
    return;
  }
  std::string host_path;
  if (uint16_t err = host::find_program(c, &host_path)) {
    fail("COMSPEC " + c + " cannot be run (" + dos_error_text(err) + ")",
         "point COMSPEC at vokcmd");
    return;
  }
  uint16_t code = run_shell("echo VOK >nul");
  if (code != 0)
    fail("COMSPEC " + c + " /c echo ended with " + std::to_string(code),
         "point COMSPEC at vokcmd, the command interpreter of this tester");
  else
    ok("COMSPEC " + c);
}

}  // namespace vok::wiring
