// The exit codes of the DOS tools, one table for both sides of the seam: the
// kit's stand-ins return them and the tester's stages read them. Any other
// code is a failure; a tool ended by Ctrl-Break returns 256 and up.
#pragma once

namespace vok {

inline constexpr int kToolPassed = 0;      // integrity test, extraction, scan: sound
inline constexpr int kToolFailed = 1;      // the file failed (any code but these is a failure too)
inline constexpr int kToolDiskError = 5;   // integrity test: the tool met a disk error
inline constexpr int kToolGifPassed = 10;  // GIFTEST: the picture is sound

// The kit's scanner: a signature found is 1, a scan that did not scan 2.
// What it could not unpack to scan (a damaged container, an unknown method,
// encrypted content) is 3: no virus, and not clean either.
inline constexpr int kToolScanFound = 1;
inline constexpr int kToolScanError = 2;
inline constexpr int kToolScanUnreadable = 3;

}  // namespace vok
