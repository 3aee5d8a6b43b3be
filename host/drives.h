// The drive map: VOK_DRIVE_C ... VOK_DRIVE_Z name the host directory that is
// each drive's root; VOK_FREE_x caps the free space reported for it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace host {

// Host root of a drive letter (either case), or nothing when the drive does not exist.
std::optional<std::string> drive_root(char letter);

// Free bytes of a drive, DOS drive numbering (1 = A, 3 = C); -1 when the drive
// does not exist or cannot be read. 64-bit: no DOS 32-bit wrap.
int64_t disk_free(int drive_number);

}  // namespace host
