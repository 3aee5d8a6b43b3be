// The boards' exit contracts (VOK_CONTRACT). Boards read the result in
// different ways: some only zero or non-zero, some only whether the file is
// still there. A contract bends the end of a run to what the board reads.
#pragma once
#include <string_view>

#include "tester/run_state.h"

namespace vok {

enum class Contract {
  kDos,       // unset or "dos": the exit table as it is
  kExit,      // every end that leaves no passed upload in place is non-zero
  kPresence,  // an upload that did not pass never stays at its path
  kUnknown,   // anything else: a run keeps to kExit and kPresence both, the check reports it
};

Contract parse_contract(const char* value);

struct ContractEnd {
  int code = 0;
  bool move = false;  // the upload goes to SYSOPDIR as ".VOK"
  // No settings, no DOS path, or nothing the DOS side sees (a link): the
  // upload is renamed in its own directory on the host (NAME.VOK).
  bool rename = false;
};

// passed: the run ended as a pass; in_place: the upload is still at its path;
// movable: the settings are loaded and the DOS side sees the upload at its
// DOS path; else in_place says whether anything but a directory lies at its
// host path.
ContractEnd contract_end(Contract contract, int code, bool passed, bool in_place, bool movable);

// Applies VOK_CONTRACT to the end of this run: moves the upload when the
// contract says so, logs what it changed, and returns the code to end with.
int apply_contract(const RunState& run, int code);

// Under presence (or a contract not understood): a run ended by a signal
// (the board's door time limit, a caller's hang-up on its terminal) moves
// the upload to SYSOPDIR as NAME.VOK (beside itself when SYSOPDIR cannot take
// it) before it dies, so it is not left in place as if it had passed. From once the upload is known to open until
// apply_contract takes over.
void guard_upload_on_signals(std::string_view upload_path);
// From the run's start, under VOK_CONTRACT=exit (or a value not understood):
// a run ended by SIGTERM, SIGHUP, SIGINT or SIGQUIT exits with 128 + the
// signal, since a board that reads only the exit status sees 0 for a death
// by signal.
void guard_exit_on_signals();

}  // namespace vok
