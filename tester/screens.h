// The caller's opening screen and the local title screen.
#pragma once

namespace vok {

// Console colours of the stage lines.
inline constexpr int kColorStage = 10;      // light green: lines that set no colour
inline constexpr int kColorFailure = 4;     // red: hack list, date limit, extraction, virus scan
inline constexpr int kColorCrcFailure = 11; // light cyan: integrity test failures
inline constexpr int kColorFound = 14;      // yellow: an archive found inside the upload
inline constexpr int kColorClosing = 9;     // light blue: the closing line of a passed run

void send_opening_screen();
void paint_local_screen();

}  // namespace vok
