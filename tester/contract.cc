#include "tester/contract.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "tester/activity_log.h"
#include "tester/config.h"
#include "tester/run_state.h"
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
  if (contract == Contract::kExit && code == 0) end.code = 1;
  if (contract == Contract::kPresence && in_place && movable) end.move = true;
  return end;
}

namespace {

void tell(const std::string& text) {
  con_line(shown(text));
  log_line("      " + text);
}

}  // namespace

int apply_contract(int code) {
  static bool applied = false;  // the move below must never come back here
  if (applied) return code;
  applied = true;
  const Contract contract = parse_contract(std::getenv("VOK_CONTRACT"));
  if (contract != Contract::kExit && contract != Contract::kPresence) return code;

  const std::string& up = run.upload_path;
  const bool movable = run.configured && up.find(":\\") == 1;
  uint8_t attr = 0;
  const bool in_place =
      movable && host::dos_get_attr(up, &attr) == 0 && (attr & host::kAttrDirectory) == 0;
  const ContractEnd end = contract_end(contract, code, run.passed, in_place, movable);
  if (end.code != code) {
    tell("VOK_CONTRACT=exit: the run ends with " + std::to_string(end.code) + " instead of " +
         std::to_string(code) + ", as the upload was not passed.");
  }
  if (end.move) {
    reject_upload(".VOK");
    if (host::dos_get_attr(up, &attr) == 0)
      tell("VOK_CONTRACT=presence: " + up + " could not be moved away although it did not pass.");
    else
      tell("VOK_CONTRACT=presence: " + up + " was moved to " + cfg.SYSOPDIR +
           ", as it did not pass (exit code " + std::to_string(code) + ").");
  }
  return end.code;
}

}  // namespace vok
