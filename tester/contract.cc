#include "tester/contract.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/config_field.h"
#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "host/rename_aside.h"
#include "host/signal_guard.h"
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
  if (!host::is_non_directory(h)) return false;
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
    const int err = host::rename_no_replace(path.c_str(), (base + ext).c_str());
    if (err == 0) return leaf.substr(0, leaf.find('.')) + ext;
    if (err != EEXIST) break;
  }
  return {};
}

// What the signal handler needs, made before it can run.
volatile sig_atomic_t g_guard_armed = 0;
char g_guard_from[4096];
char g_guard_to[4096];
char g_guard_sysop[4096];  // SYSOPDIR's NAME.VOK, tried first; "" when out of reach
std::optional<host::SignalGuard> g_guard;

void on_guarded_signal(int sig) {
  if (g_guard_armed) {
    g_guard_armed = 0;
    // Out of the upload area where SYSOPDIR takes it: a board that imports
    // its upload directory would offer NAME.VOK.
    if (g_guard_sysop[0] == '\0' || host::rename_no_replace(g_guard_from, g_guard_sysop) != 0)
      host::rename_no_replace(g_guard_from, g_guard_to);
  }
  // The console's own handler puts the terminal back and ends us.
  void (*before)(int) = g_guard ? g_guard->previous_handler(sig) : nullptr;
  if (before != nullptr && before != on_guarded_signal) {
    before(sig);
    return;
  }
  host::end_by_signal(sig);
}

}  // namespace

void guard_exit_on_signals() {
  const Contract contract = parse_contract(std::getenv("VOK_CONTRACT"));
  if (contract != Contract::kExit && contract != Contract::kUnknown) return;
  host::end_signals_by_exit(true);
  // Over the console's handler, which is handed the signal on and puts the
  // terminal back; nothing is renamed until the upload is guarded.
  if (!g_guard)
    g_guard.emplace(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT, SIGQUIT},
                    on_guarded_signal);
}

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
  // A signal the board started us ignoring stays ignored.
  g_guard.reset();
  g_guard.emplace(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT, SIGQUIT}, on_guarded_signal);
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
