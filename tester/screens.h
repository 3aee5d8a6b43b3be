// The caller's opening screen and the local title screen.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vok {

// Console colours of the stage lines.
inline constexpr int kColorStage = 10;       // light green: lines that set no colour
inline constexpr int kColorFailure = 4;      // red: hack list, date limit, extraction, virus scan
inline constexpr int kColorCrcFailure = 11;  // light cyan: integrity test failures
inline constexpr int kColorFound = 14;       // yellow: an archive found inside the upload
inline constexpr int kColorClosing = 9;      // light blue: the closing line of a passed run

void send_opening_screen();
void paint_local_screen(std::string_view upload_path);

// The picture of the opening screen with logo drawing 0, 1 or 2, in the
// pieces send_opening_screen sends (each at most 255 bytes): the upper half
// (rows 2-12) first, then the lower half (rows 13-24).
inline constexpr int kLogoDrawings = 3;
std::vector<std::string> opening_picture(int drawing);

// The screens' drawings are kept in UTF-8 in the source: their CP437 bytes.
std::string art_to_cp437(std::string_view utf8);

}  // namespace vok
