// VOKQUO.EXE's host options: --help, --version, and --check, which looks at
// the wiring a run will use (host map file, settings, drives, interpreter,
// tools, scanner, ports) and tests no upload. One "ok" or "FAIL" line per
// check, a FAIL saying what to do; exit 0 when nothing failed, else 1.
#include "tester/check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/config_field.h"
#include "common/host_conf.h"
#include "common/names.h"
#include "common/runner.h"
#include "common/test_string.h"
#include "common/version.h"
#include "common/wiring_check.h"
#include "host/capture.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/drives.h"
#include "host/process.h"
#include "host/serial_port.h"
#include "host/temp_file.h"
#include "tester/config.h"
#include "tester/contract.h"
#include "tester/date_limit_rule.h"
#include "tester/host_kinds.h"
#include "tester/kinds.h"
#include "tester/stages.h"
#include "tester/workspace.h"

namespace vok {

namespace {

using wiring::check_comspec;
using wiring::check_drives;
using wiring::check_host_conf;
using wiring::dos_error_text;
using wiring::drive_of;
using wiring::fail;
using wiring::map_hint;
using wiring::ok;
using wiring::writable_dir;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void check_directory(const char* key, const std::string& value, const char* purpose) {
  if (unconfigured_value(key, value) || value.empty()) {
    fail(std::string(key) + " is unconfigured",
         std::string("set it to ") + purpose + " with vokpatch (a DOS path such as C:\\" +
             (std::string(key) == "BBSDIR" ? "BBS" : "SYSOP") + ")");
    return;
  }
  bool is_dir = false;
  uint16_t err = writable_dir(value, &is_dir);
  char drive = drive_of(value);
  std::string host_dir;
  if (err == host::kDosInvalidDrive && drive) {
    if (!wiring::fail_if_drive_missing(std::string(key) + " " + value, drive))
      fail(std::string(key) + " " + value + ": drive " + drive + " is not mapped", map_hint(drive));
  } else if ((err == host::kDosFileNotFound || err == host::kDosPathNotFound) &&
             host::dos_resolve(value, &host_dir) != host::kDosInvalidDrive) {
    fail(std::string(key) + " " + value + " does not exist",
         "create it (mkdir -p " + (host_dir.empty() ? value : host_dir) +
             ") before the first run, or correct " + std::string(key));
  } else if (err != 0 && !is_dir) {
    fail(std::string(key) + " " + value + " is not a directory (" + dos_error_text(err) + ")",
         "create it, or correct " + std::string(key));
  } else if (err != 0) {
    fail(std::string(key) + " " + value + " is not writable (" + dos_error_text(err) + ")",
         "give the user the board runs as write access to it");
  } else {
    ok(std::string(key) + " " + value + " is a writable directory");
  }
}

void check_hack_list_setting() {
  const std::string& h = cfg.HACKLIST;
  if (unconfigured_value("HACKLIST", h)) {
    fail(
        "HACKLIST is unconfigured: its key name is opened as a file and every run ends with an "
        "I/O error",
        "set HACKLIST to the list's path (vokpatch VOKQUO.EXE 'HACKLIST=C:\\BBS\\HACK.LST'), or "
        "switch the check off with an empty value (vokpatch VOKQUO.EXE HACKLIST=)");
    return;
  }
  if (h.size() < 2) {
    ok("HACKLIST is switched off");
    return;
  }
  host::DosFile f;
  if (uint16_t err = f.open(h, host::DosFile::kRead)) {
    char drive = drive_of(h);
    fail("HACKLIST " + h + " cannot be read (" + dos_error_text(err) +
             "): every run would end with exit code " + std::to_string(err),
         err == host::kDosInvalidDrive && drive
             ? map_hint(drive)
             : "create the list (one name a line), or switch the check off with "
               "vokpatch VOKQUO.EXE HACKLIST=");
    return;
  }
  ok("HACKLIST " + h + " is readable");
}

void check_date_limit_setting() {
  const std::string& d = cfg.DATELIMIT;
  if (d.size() <= 2) {
    ok("DATELIMIT is switched off");
  } else if (unconfigured_value("DATELIMIT", d)) {
    ok("DATELIMIT is unconfigured: the check runs and every file date passes");
  } else if (parse_date_limit(d).form == DateLimitRule::kNone) {
    fail("DATELIMIT \"" + d +
             "\" is neither of the form D MM/DD/YYYY nor A DAYS: every archive "
             "would fail the date check with exit code 3",
         "correct it, or switch the check off with vokpatch VOKQUO.EXE DATELIMIT=");
  } else {
    ok("DATELIMIT " + d);
  }
}

// The scratch drives a run asks, in order, as the workspace choice asks them.
std::vector<char> scratch_drives() {
  int n0 = temp_drive_number(cfg.FIRSTTEMP);
  int n1 = temp_drive_number(cfg.SECTEMP);
  if (n1 == 0) n1 = n0;
  int n2 = temp_drive_number(cfg.THIRDTEMP);
  if (n2 == 0) n2 = n1;
  std::vector<char> out;
  for (int n : {n0, n1, n2}) {
    if (n == 0) continue;
    char l = static_cast<char>('A' + n - 1);
    bool seen = false;
    for (char x : out) seen |= x == l;
    if (!seen) out.push_back(l);
  }
  return out;
}

// Returns the first scratch drive that works, or 0.
char check_scratch() {
  if (temp_drive_number(cfg.FIRSTTEMP) == 0) {
    fail("FIRSTTEMP \"" + cfg.FIRSTTEMP +
             "\" names no drive C to J: every upload would be "
             "saved for later as if there were no room",
         "set FIRSTTEMP to the scratch drive's letter (vokpatch VOKQUO.EXE FIRSTTEMP=D)");
  }
  char usable = 0;
  for (char l : scratch_drives()) {
    const std::string root = std::string(1, l) + ":\\";
    int64_t free = host::disk_free(l - 'A' + 1);
    if (free < 0) {
      if (!wiring::fail_if_drive_missing("scratch drive " + std::string(1, l), l))
        fail("scratch drive " + std::string(1, l) + " is not mapped", map_hint(l));
      continue;
    }
    bool is_dir = false;
    if (uint16_t err = writable_dir(root, &is_dir)) {
      fail("scratch drive " + std::string(1, l) + " is not writable (" + dos_error_text(err) + ")",
           "give the user the board runs as write access to " + *host::drive_root(l));
      continue;
    }
    ok("scratch drive " + std::string(1, l) + " is writable, " + std::to_string(free) +
       " bytes free (an upload needs twice its size)");
    if (!usable) usable = l;
  }
  return usable;
}

// Drives found mapped one level too deep: said once, their tools not again.
std::vector<char> g_too_deep;

// K:\KIT\ZIP.EXE is not there, but K's root holds KIT's contents itself
// (VOK_DRIVE_K names kit/, not the folder that holds it): a drive-map
// mistake, said once for the drive instead of once for every tool.
bool mapped_too_deep(const std::string& value, char drive) {
  const std::optional<std::string> root = host::drive_root(drive);
  const size_t first = value.find('\\', 3);
  if (!root || value.size() < 4 || value[2] != '\\' || first == std::string::npos) return false;
  std::string rest = value.substr(first + 1);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (!host::is_regular_file(*root + "/" + rest)) return false;
  const std::string folder = value.substr(3, first - 3);
  const size_t cut = root->find_last_of('/');
  const std::string above = cut == 0 ? "/" : root->substr(0, cut);
  fail("drive " + std::string(1, drive) + " is mapped one level too deep: VOK_DRIVE_" + drive +
           "=" + *root + " holds what " + std::string(1, drive) + ":\\" + folder +
           "\\ should, so no tool named " + std::string(1, drive) + ":\\" + folder +
           "\\... can be found",
       "map the folder that holds " + folder + ": VOK_DRIVE_" + drive + "=" + above);
  g_too_deep.push_back(drive);
  return true;
}

// A tool setting leads to a runnable program; false when it does not.
bool check_program(const std::string& key, const std::string& value, const std::string& effect) {
  std::string host_path;
  uint16_t err = host::find_program(value, &host_path);
  if (err == 0) {
    ok(key + " " + value + " is " + host_path);
    return true;
  }
  char drive = drive_of(value);
  if (drive && std::find(g_too_deep.begin(), g_too_deep.end(), drive) != g_too_deep.end())
    return false;  // said once, for the drive
  if (err == host::kDosInvalidDrive && drive &&
      wiring::fail_if_drive_missing(key + " " + value, drive))
    return false;
  if (err == host::kDosInvalidDrive && drive)
    fail(key + " " + value + ": drive " + drive + " is not mapped (" + effect + ")",
         map_hint(drive));
  else if (drive && mapped_too_deep(value, drive))
    return false;
  else
    fail(key + " " + value + " cannot be run (" + dos_error_text(err) + "; " + effect + ")",
         "install the tool there, or correct " + key);
  return false;
}

void check_tools() {
  for (const ToolRule& r : kToolRules) {
    const std::string key(r.key), kind(r.kind);
    const std::string& v = config_value(cfg, r.key);
    if (unconfigured_value(r.key, v) || v.empty()) {
      ok(key + " is unconfigured: " + kind + " uploads are only scanned");
      continue;
    }
    if (!tool_rule_met(r, v)) {
      fail(key + " " + v + " lacks \"" + std::string(r.ext) + "\" past position " +
               std::to_string(r.after) + ": " + kind + " uploads are only scanned",
           "name the tool through a drive, K:\\KIT\\" +
               std::string(key == "ARCPATH"     ? "ARC.COM"
                           : key == "UNARCPATH" ? "UNARC.COM"
                                                : "TOOL.EXE") +
               "-style");
      continue;
    }
    check_program(key, v, "every " + kind + " upload would fail its test");
  }
}

// The kinds whose tools host settings name.
void check_host_tools() {
  const std::string kinds = env("VOK_KINDS");
  if (!kinds.empty() && kinds != "dos" && kinds != "all")
    fail("VOK_KINDS=" + kinds + " is neither dos nor all: 7z, rar, tar and cab uploads are tested",
         "write dos (those uploads only scanned) or all, or unset it");
  if (!host_kinds_on()) {
    ok("VOK_KINDS dos: 7z, rar, tar and cab uploads are only scanned");
    return;
  }
  for (const HostToolRule& r : kHostToolRules) {
    const std::string var(r.var), kind(r.kind);
    const HostTool t = host_tool(cfg, r);
    if (t.given && t.path.empty()) {
      ok(var + " is empty: " + kind + " uploads are only scanned");
      continue;
    }
    if (!t.given && !t.there) {
      ok(var + " is unset and SCANPATH's directory holds no " + std::string(r.stand_in) + ": " +
         kind + " uploads are only scanned (name the kit's " + std::string(r.stand_in) + " in " +
         var + " to test them)");
      continue;
    }
    if (!host_tool_configured(cfg, r)) {
      fail(var + " " + t.path + " lacks \"" + std::string(kHostToolExt) + "\" past position " +
               std::to_string(kHostToolAfter) + ": " + kind + " uploads are only scanned",
           "name the kit's " + std::string(r.stand_in) + " (K:\\KIT\\" + std::string(r.stand_in) +
               ")");
      continue;
    }
    check_program(var + (t.given ? "" : " (unset: beside SCANPATH)"), t.path,
                  "every " + kind + " upload would fail its test");
  }
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no output" : line;
}

bool write_file(const std::string& path, const std::string& data) {
  if (host::dos_create_new(path) != 0) return false;
  host::DosFile f;
  return f.open(path, host::DosFile::kWrite) == 0 && f.write(data) == 0;
}

// The scanner as a run starts it, on a private directory of the scratch drive:
// a clean tree must pass, the same tree with the EICAR test file must fail.
void check_scanner_finds(char scratch) {
  if (!scratch) {
    fail("scanner test not run", "it needs a writable scratch drive (above)");
    return;
  }
  const std::string dir =
      std::string(1, scratch) + ":\\VS" + std::to_string(host::process_id() % 1000000) + ".$$$";
  if (host::dos_mkdir(dir) != 0) {
    fail("scanner test: cannot make " + dir, "free the scratch drive");
    return;
  }
  const std::string clean = dir + "\\CLEAN.TXT", test = dir + "\\EICAR.COM";
  std::string out;
  if (!write_file(clean, "A clean text file.\r\n")) {
    fail("scanner test: cannot write " + clean, "free the scratch drive");
  } else if (uint16_t code = host::dos_exec_captured(cfg.SCANPATH, scan_args(dir, true), &out)) {
    fail("scanner fails a clean directory (exit " + std::to_string(code) + ": " + first_line(out) +
             "): every upload would be rejected as a virus",
         "check the scanner and its database (VOK_SCAN_DB, or the kit's vok.ndb beside SCAN.EXE)");
  } else if (!write_file(test, vok::antivirus_test_string())) {
    fail("scanner test: cannot write " + test, "free the scratch drive");
  } else if (host::dos_exec_captured(cfg.SCANPATH, scan_args(dir, true), &out) == 0) {
    fail("scanner passes the EICAR test file: uploads are not really scanned",
         "point SCANPATH at the kit's SCAN.EXE, and VOK_SCAN_DB (if set) at a database that "
         "knows the EICAR test string");
  } else {
    ok("scanner finds the EICAR test file and passes a clean one");
  }
  host::dos_delete(test);
  host::dos_delete(clean);
  host::dos_rmdir(dir);
}

// The kit's SCAN.EXE checks its own side (database, clamd); other scanners
// print something else and are left alone.
void forward_scanner_check() {
  std::string out;
  host::dos_exec_captured(cfg.SCANPATH, " --check", &out);
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? nl : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("ok ", 0) != 0 && line.rfind("FAIL ", 0) != 0) return;
    lines.push_back(line);
  }
  for (const std::string& l : lines) {
    std::printf("%s\n", shown(l).c_str());
    if (l.rfind("FAIL ", 0) == 0) wiring::count_failure();
  }
}

void check_scanner(char scratch) {
  const std::string& s = cfg.SCANPATH;
  if (unconfigured_value("SCANPATH", s) || s.empty()) {
    fail("SCANPATH is unconfigured: no upload can pass the virus scan",
         "set SCANPATH to the kit's scanner (vokpatch VOKQUO.EXE 'SCANPATH=K:\\KIT\\SCAN.EXE')");
    return;
  }
  if (!check_program("SCANPATH", s, "every upload would fail the virus scan")) return;
  check_scanner_finds(scratch);
  forward_scanner_check();
}

void check_ports() {
  for (int n = 1; n <= 8; ++n) {
    const std::string var = "VOK_COM" + std::to_string(n);
    std::string v;
    const std::optional<host::LinkSpec> link = host::port_link(n - 1, &v);
    if (!link) continue;
    const std::string& base = link->base;
    if (base == "stdio" || base.rfind("fd:", 0) == 0 || base.rfind("tcp:", 0) == 0) {
      ok(var + "=" + v + " (the board hands it over at run time)");
    } else if (base.empty() || base[0] != '/') {
      fail(var + "=" + v + " is no port", "write a tty path, fd:N, tcp:HOST:PORT or stdio");
    } else if (host::is_device(base)) {
      ok(var + "=" + v + " is a terminal device");
    } else {
      fail(var + "=" + v + " is no tty or pty: a run on this port would have no caller",
           "correct " + var + ", or unset it");
    }
  }
  const int comport = pascal_val16(cfg.COMPORT);
  if (comport >= 1 && comport <= 8 && !host::port_link(comport - 1))
    ok("COMPORT " + cfg.COMPORT + ": VOK_COM" + std::to_string(comport) +
       " is unset, so a run without a port digit has no caller");
}

void check_contract() {
  const std::string v = env("VOK_CONTRACT");
  if (parse_contract(v.c_str()) == Contract::kUnknown)
    fail("VOK_CONTRACT=" + v + " is no contract: a run keeps to exit and presence both",
         "write dos, exit or presence");
  else
    ok("VOK_CONTRACT " + (v.empty() ? std::string("dos (unset)") : v));
}

// Both DOS paths name one host directory (case, links and mounts seen through).
bool same_directory(const std::string& a, const std::string& b) {
  std::string ha, hb;
  return host::dos_resolve(a, &ha) == 0 && host::dos_resolve(b, &hb) == 0 &&
         host::same_entry(ha, hb);
}

void check_parameter(const std::string& given) {
  if (given.empty()) {
    ok("parameter 1: none given (VOKQUO.EXE --check PATH checks a path as the board passes it)");
    return;
  }
  std::string dos = given;
  if (given[0] == '/' && !host::dos_from_host(given, &dos)) {
    fail("parameter 1 " + given +
             " lies outside every mapped drive: such an upload ends "
             "untested with \"Proper syntax\" and exit code 0",
         "map the upload area's drive (VOK_DRIVE_x) so that it holds the board's upload "
         "directories");
    return;
  }
  if (dos.find(":\\") != 1) {
    fail("parameter 1 " + given +
             " is no full DOS path: such an upload ends untested with "
             "\"Proper syntax\" and exit code 0",
         "have the board pass the full path (C:\\UP\\FILE.ZIP, or a host path below a mapped "
         "drive)");
    return;
  }
  if (!host::drive_root(dos[0])) {
    fail("parameter 1 " + given + ": drive " + dos[0] + " is not mapped", map_hint(dos[0]));
    return;
  }
  const std::string dir = dos.substr(0, std::max<size_t>(dos.find_last_of('\\'), 3));
  uint8_t attr = 0;
  if (host::dos_get_attr(dir, &attr) != 0 || (attr & host::kAttrDirectory) == 0) {
    std::string host_dir;
    host::dos_resolve(dir, &host_dir);
    fail("parameter 1 " + given + ": its directory " + dir + " does not exist",
         "create it (mkdir -p " + (host_dir.empty() ? dir : host_dir) +
             ") before the first run, or pass the path of the board's upload directory");
    return;
  }
  if (!unconfigured_value("SYSOPDIR", cfg.SYSOPDIR) && same_directory(dir, cfg.SYSOPDIR)) {
    fail("parameter 1 " + given + ": its directory is SYSOPDIR " + cfg.SYSOPDIR +
             ", so failed uploads (NAME.VIR, or under their own names) stay where the board offers "
             "files",
         "point SYSOPDIR at a directory no caller can reach");
    return;
  }
  ok("parameter 1 " + given + " is tested as " + dos);
}

void print_help() {
  std::printf(
      "Usage: VOKQUO.EXE D:\\PATH\\FILE.EXT [PORT]   test one upload (a host path below a\n"
      "                                            mapped drive is taken as well)\n"
      "       VOKQUO.EXE --check [PATH]           check the wiring a run will use; PATH: an\n"
      "                                            upload path as the board passes it\n"
      "       VOKQUO.EXE --help | --version\n"
      "\n"
      "PORT 0 is a local run; 1 to 8 replace COMPORT. The 27 settings live in the\n"
      "executable (vokpatch VOKQUO.EXE KEY=VALUE). The host settings (VOK_DRIVE_x,\n"
      "VOK_FREE_x, VOK_COMn, COMSPEC, VOK_CONTRACT ...) come from the environment or\n"
      "from vokhost.conf beside the executable (or the file VOK_HOST_CONF names).\n");
}

}  // namespace

int run_host_option(const std::vector<std::string>& params) {
  const std::string& opt = params[0];
  if (opt == "--help") {
    print_help();
    return 0;
  }
  if (opt == "--version") {
    std::printf("VOKQUO.EXE %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (opt != "--check") {
    std::fprintf(stderr, "VOKQUO.EXE: unknown option %s (try --help)\n", shown(opt).c_str());
    return 2;
  }
  host::dos_init();
  wiring::reset_failures();
  check_host_conf();
  check_drives();
  check_comspec("the comment stamp, log rotation and copies to another drive");
  check_ports();
  check_contract();
  if (!load_config({})) {
    fail("settings block is unconfigured: the tester refuses every run",
         "set the settings with vokpatch VOKQUO.EXE KEY=VALUE (see the README's settings table)");
  } else {
    ok("settings block is configured for " + cfg.BOARDNAME);
    if (unconfigured_value("LOGSIZE", cfg.LOGSIZE) || pascal_val32(cfg.LOGSIZE) <= 0)
      fail("LOGSIZE \"" + cfg.LOGSIZE +
               "\" is no positive number: the log is rotated on every "
               "run",
           "set LOGSIZE to the size in bytes at which the log is rotated (LOGSIZE=100000)");
    check_directory("BBSDIR", cfg.BBSDIR, "the log's directory");
    check_directory("SYSOPDIR", cfg.SYSOPDIR, "the directory for failed uploads");
    check_hack_list_setting();
    check_date_limit_setting();
    char scratch = check_scratch();
    check_tools();
    check_host_tools();
    check_scanner(scratch);
  }
  check_parameter(params.size() > 1 ? params[1] : std::string());
  std::fflush(stdout);
  return wiring::failures() == 0 ? 0 : 1;
}

}  // namespace vok
