// Every way VOKQUO ends. The board software reads nothing else. "Moved"
// means to SYSOPDIR under the upload's own name, or with ".VOK" when that
// name is taken there (".VIR" always for a virus). VOK_CONTRACT may bend the
// code or move the upload where the run ends (contract.h).
//
//   0   all stages passed; also: unconfigured, bad command line, missing
//       upload, untestable kind scanned clean, no room (moved), archive
//       cannot be extracted (moved)
//   1   integrity test of an archive found inside the upload failed
//   3   no file of the upload is as recent as DATELIMIT requires (moved)
//   4   the upload's name is on the hack list (moved)
//   5   the integrity test tool reported a disk error
//   10  the virus scanner reported a failure (moved as .VIR)
//   15  the integrity test of the upload failed
//   n   a DOS error number: a file or directory operation failed where its
//       failure ends the run with an I/O error (see end_with_io_error)
#pragma once

namespace vok {

enum ExitCode : int {
  kExitPassed = 0,
  kExitInnerCrcFailed = 1,
  kExitTooOld = 3,
  kExitHackListed = 4,
  kExitDiskError = 5,
  kExitVirus = 10,
  kExitCrcFailed = 15,
};

// Ends the process with a stage's exit code (flushing the console and the
// link), after the board's exit contract (contract.h) had its say.
[[noreturn]] void end_run(int code);

// Ends a run whose upload passed and stays in place, with 0.
[[noreturn]] void end_passed();

// Ends the run with an I/O error: one console line naming the error number,
// and the number as exit code. Nothing is logged, sent, moved or cleared.
[[noreturn]] void end_with_io_error(int dos_error);

}  // namespace vok
