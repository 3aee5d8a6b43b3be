// SCAN.EXE's parts: the limits it holds ClamAV to.
#pragma once
#include <cstdint>

namespace kit {

// ---- the limits every scan is held to ----
// What ClamAV skips for a limit is a finding (alert-exceeds-max), so these
// only decide how much is scanned before a finding is made.
// ClamAV scans no file of 2 GiB or more; larger ones are findings.
inline constexpr int64_t kScanMaxFileSize = 2147483647;
inline constexpr int64_t kScanMaxScanSize = int64_t{4095} << 20;  // data per container
inline constexpr int kScanMaxRecursion = 100;  // archives inside archives (ClamAV's own ceiling)
inline constexpr int kScanMaxFiles = 100000;   // members per container

}  // namespace kit
