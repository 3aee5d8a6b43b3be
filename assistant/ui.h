// The assistant's console side: pauses, random bright colours, boxes, keys.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/names.h"
#include "host/terminal.h"

namespace vok::term {

inline host::Console& con() {
  return host::Console::get();
}

// Ends the program the one way it ends: exit code 0.
[[noreturn]] void end_program();
// Full screen, light grey on black, cleared; then end_program.
[[noreturn]] void restore_and_end();

// A pause of `ms` milliseconds, times VOK_PAUSE_SCALE when that is set (a
// factor such as 0 or 0.1; tests use it to skip the two-second waits).
void pause_ms(int ms);
// The factor itself: 1 unless VOK_PAUSE_SCALE holds a number >= 0.
double pause_scale(const char* env);

// A text colour from 9 to 14, from the program's pseudo-random generator
// (seeded once from the time of day).
uint8_t random_bright();

// Double-line frame from (left, top) to (right, bottom), absolute, in the
// frame colours, the inside blank in the fill colours. The bottom line is
// drawn last, so a box one row high shows only that.
void draw_box(host::Console& c, int top, int left, int bottom, int right, uint8_t frame_color,
              uint8_t frame_back, uint8_t fill_back, uint8_t fill_color);

// The cleared screen with the assistant's title, then light cyan for what follows.
void show_heading(host::Console& c);

// One key; the end of input ends the program (nothing more can be asked).
int wait_key();
// Reads keys until Enter (taken as `def`), `def` or `other`, upper-cased.
char ask_key(char def, char other);
// One line; the end of input without a line ends the program.
std::string ask_line();

}  // namespace vok::term
