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
//       failure ends the run with an I/O error (Outcome::io_error)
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

}  // namespace vok
