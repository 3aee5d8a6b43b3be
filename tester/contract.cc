#include "tester/contract.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/config_field.h"
#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/audit_trail.h"
#include "tester/config.h"
#include "tester/rejection.h"
#include "tester/stages.h"

namespace vok {

Contract parse_contract(const char* value) {
  if (value == nullptr || *value == '\0' || std::strcmp(value, "dos") == 0) return Contract::kDos;
  if (std::strcmp(value, "exit") == 0) return Contract::kExit;
  if (std::strcmp(value, "presence") == 0) return Contract::kPresence;
  return Contract::kUnknown;
}

ContractEnd contract_end(Contract contract, int code, bool passed, bool in_place, bool movable) {
  ContractEnd end{code, false};
  if (passed) return end;
  // A value not understood may have meant either: both hold, so that no
  // board takes an upload that did not pass for passed.
  const bool unknown = contract == Contract::kUnknown;
  if ((contract == Contract::kExit || unknown) && code == 0) end.code = 1;
  if ((contract == Contract::kPresence || unknown) && in_place)
    (movable ? end.move : end.rename) = true;
  return end;
}

namespace {

void tell(const std::string& text) {
  con_line(shown(text));
  log_line("      " + text);
}

// Where parameter 1 lies on the host, when anything but a directory does.
bool host_entry(const std::string& up, std::string* host_path) {
  std::string h = up;
  if (h.empty() || (h[0] != '/' && host::dos_resolve(up, &h) != 0)) return false;
  struct stat st;
  if (lstat(h.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  *host_path = h;
  return true;
}

// NAME.VOK beside it, else NAME.V01 ... NAME.V99; never over another file.
std::string rename_on_host(const std::string& path) {
  const size_t cut = path.rfind('/');
  const std::string dir = path.substr(0, cut + 1);
  const std::string leaf = path.substr(cut + 1);
  const std::string base = dir + leaf.substr(0, leaf.find('.'));
  for (int i = 0; i <= 99; ++i) {
    std::string ext = i == 0 ? ".VOK" : (i < 10 ? ".V0" : ".V") + std::to_string(i);
    if (base + ext == path) continue;
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (base + ext).c_str(), RENAME_NOREPLACE) == 0)
      return leaf.substr(0, leaf.find('.')) + ext;
    if (errno != EEXIST) break;
  }
  return {};
}

// What the signal handler needs, made before it can run.
volatile sig_atomic_t g_guard_armed = 0;
char g_guard_from[4096];
char g_guard_to[4096];
char g_guard_sysop[4096];  // SYSOPDIR's NAME.VOK, tried first; "" when out of reach
constexpr int kGuardSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_guard_saved[4];

void on_guarded_signal(int sig) {
  if (g_guard_armed) {
    g_guard_armed = 0;
    // Out of the upload area where SYSOPDIR takes it: a board that imports
    // its upload directory would offer NAME.VOK.
    if (g_guard_sysop[0] == '\0' ||
        renameat2(AT_FDCWD, g_guard_from, AT_FDCWD, g_guard_sysop, RENAME_NOREPLACE) != 0)
      renameat2(AT_FDCWD, g_guard_from, AT_FDCWD, g_guard_to, RENAME_NOREPLACE);
  }
  for (size_t i = 0; i < sizeof kGuardSignals / sizeof kGuardSignals[0]; ++i) {
    if (kGuardSignals[i] != sig) continue;
    // The console's own handler puts the terminal back and ends us.
    if (g_guard_saved[i].sa_handler != SIG_DFL && g_guard_saved[i].sa_handler != SIG_IGN &&
        g_guard_saved[i].sa_handler != on_guarded_signal) {
      g_guard_saved[i].sa_handler(sig);
      return;
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void guard_upload_on_signals(std::string_view upload_path) {
  const Contract contract = parse_contract(std::getenv("VOK_CONTRACT"));
  if (contract != Contract::kPresence && contract != Contract::kUnknown) return;
  std::string from;
  if (host::dos_resolve(upload_path, &from) != 0) return;
  const size_t cut = from.rfind('/');
  const std::string leaf = from.substr(cut + 1);
  const std::string to = from.substr(0, cut + 1) + leaf.substr(0, leaf.find('.')) + ".VOK";
  if (to == from || from.size() >= sizeof g_guard_from || to.size() >= sizeof g_guard_to) return;
  std::memcpy(g_guard_from, from.c_str(), from.size() + 1);
  std::memcpy(g_guard_to, to.c_str(), to.size() + 1);
  g_guard_sysop[0] = '\0';
  std::string sysop;
  const UploadParts parts = split_upload_path(upload_path);
  if (!unconfigured_value("SYSOPDIR", cfg.SYSOPDIR) && !cfg.SYSOPDIR.empty() &&
      host::dos_resolve(setting_path(cfg.SYSOPDIR, parts.name + ".VOK"), &sysop) == 0 &&
      sysop.size() < sizeof g_guard_sysop)
    std::memcpy(g_guard_sysop, sysop.c_str(), sysop.size() + 1);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_guarded_signal;
  for (size_t i = 0; i < sizeof kGuardSignals / sizeof kGuardSignals[0]; ++i) {
    sigaction(kGuardSignals[i], nullptr, &g_guard_saved[i]);
    // A signal the board started us ignoring stays ignored.
    if (g_guard_saved[i].sa_handler != SIG_IGN) sigaction(kGuardSignals[i], &sa, nullptr);
  }
  g_guard_armed = 1;
}

int apply_contract(const RunState& run, int code) {
  static bool applied = false;  // the move below must never come back here
  if (applied) return code;
  applied = true;
  g_guard_armed = 0;  // from here the contract is applied in full
  const Contract contract = parse_contract(std::getenv("VOK_CONTRACT"));
  if (contract == Contract::kDos) return code;
  if (contract == Contract::kUnknown && !run.passed)
    tell("VOK_CONTRACT=" + std::string(std::getenv("VOK_CONTRACT")) +
         " is no contract: the run keeps to exit and presence both.");

  const std::string& up = run.upload_path;
  const bool movable = run.configured && up.find(":\\") == 1;
  uint8_t attr = 0;
  const bool dos_seen =
      movable && host::dos_get_attr(up, &attr) == 0 && (attr & host::kAttrDirectory) == 0;
  // What the DOS side cannot see or move may still lie there for the board:
  // a link ("Does Not Exist"), or a path outside the drive map.
  std::string host_up;
  const bool host_seen = !dos_seen && host_entry(up, &host_up);
  const ContractEnd end = contract_end(contract, code, run.passed, dos_seen || host_seen, dos_seen);
  if (end.code != code) {
    tell("VOK_CONTRACT=exit: the run ends with " + std::to_string(end.code) + " instead of " +
         std::to_string(code) + ", as the upload was not passed.");
  }
  if (end.move) {
    reject_upload(run, ".VOK");
    if (host::dos_get_attr(up, &attr) == 0)
      tell("VOK_CONTRACT=presence: " + up + " could not be moved away although it did not pass.");
    else
      tell("VOK_CONTRACT=presence: " + up + " was moved to " + cfg.SYSOPDIR +
           ", as it did not pass (exit code " + std::to_string(code) + ").");
  }
  if (end.rename) {
    const std::string to = rename_on_host(host_up);
    if (!to.empty()) note_upload_moved(to);
    if (to.empty())
      tell("VOK_CONTRACT=presence: " + up + " could not be renamed although it did not pass.");
    else
      tell("VOK_CONTRACT=presence: " + up + " was renamed to " + to +
           ", as it did not pass (exit code " + std::to_string(code) + ").");
  }
  return end.code;
}

}  // namespace vok
