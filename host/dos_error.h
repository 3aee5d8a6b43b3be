// DOS error numbers, and the one table that maps errno onto them.
#pragma once
#include <cstdint>

namespace host {

enum DosError : uint16_t {
  kDosOk = 0,
  kDosInvalidFunction = 1,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosNotEnoughMemory = 8,
  kDosInvalidDrive = 15,
  kDosCurrentDirectory = 16,  // removing the current directory
  kDosNotSameDevice = 17,
  kDosNoMoreFiles = 18,
  kDosWriteProtect = 19,
  kDosGeneralFailure = 31,
  kDosSharingViolation = 32,
  kDosDiskFull = 39,
  kDosFileExists = 80,
  kDosReadPastEnd = 100,  // Pascal's "disk read error": reading beyond the end of a file
  kDosDiskWriteError = 101,
};

// Maps a POSIX errno to the DOS error a DOS program would have seen.
uint16_t dos_error_from_errno(int err);

}  // namespace host
