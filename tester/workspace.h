// The scratch drive: which of FIRSTTEMP, SECTEMP and THIRDTEMP gets the
// workspace, by free space alone (more than twice the upload). The stage that
// makes it is choose_workspace (stages.h); these are its pure parts.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

namespace vok {

// DOS drive number of a FIRSTTEMP/SECTEMP/THIRDTEMP value: exactly "C" ... "J"
// give 3 ... 10; anything else 0 (no drive).
int temp_drive_number(std::string_view setting);

// Index (0, 1, 2) of the candidate to take, or -1 when none has more than
// `need` bytes free. A second or third setting that names no drive takes the
// number before it; a candidate whose number equals the one before it is
// skipped without asking again (the third is compared with the second only).
int pick_candidate(std::string_view first, std::string_view second, std::string_view third,
                   int64_t need, const std::function<int64_t(int drive_number)>& free_of);

}  // namespace vok
