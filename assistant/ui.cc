#include "assistant/ui.h"

#include <cstdlib>

#include "host/clock.h"

namespace vok::term {

void end_program() {
  con().finish();
  std::exit(0);
}

void restore_and_end() {
  host::Console& c = con();
  c.window(1, 1, 80, 25);
  c.text_color(host::kLightGray);
  c.text_background(host::kBlack);
  c.clear();
  end_program();
}

double pause_scale(const char* env) {
  if (env == nullptr || *env == '\0') return 1.0;
  char* end = nullptr;
  double f = std::strtod(env, &end);
  if (end == env || *end != '\0' || !(f >= 0.0)) return 1.0;
  return f;
}

void pause_ms(int ms) {
  con().flush();
  static const double scale = pause_scale(std::getenv("VOK_PAUSE_SCALE"));
  host::delay_ms(static_cast<int>(ms * scale));
}

uint8_t random_bright() {
  // The classic 32-bit linear congruential generator; Random(6) is the top
  // of seed * 6.
  static uint32_t seed = host::time_of_day_seed();
  seed = seed * 134775813u + 1u;
  return static_cast<uint8_t>(9 + ((static_cast<uint64_t>(seed) * 6u) >> 32));
}

void draw_box(host::Console& c, int top, int left, int bottom, int right, uint8_t frame_color,
              uint8_t frame_back, uint8_t fill_back, uint8_t fill_color) {
  const uint8_t frame = static_cast<uint8_t>((frame_color & 0x0F) | ((frame_back & 0x07) << 4));
  const uint8_t fill = static_cast<uint8_t>((fill_color & 0x0F) | ((fill_back & 0x07) << 4));
  const int inner = right - left - 1;
  auto line = [&](int y, char l, char r) {
    c.paint(left, y, std::string(1, l), frame);
    if (inner > 0) c.paint(left + 1, y, std::string(static_cast<size_t>(inner), '\xCD'), frame);
    c.paint(right, y, std::string(1, r), frame);
  };
  line(top, '\xC9', '\xBB');
  for (int y = top + 1; y < bottom; ++y) {
    c.paint(left, y, "\xBA", frame);
    if (inner > 0) c.paint(left + 1, y, std::string(static_cast<size_t>(inner), ' '), fill);
    c.paint(right, y, "\xBA", frame);
  }
  line(bottom, '\xC8', '\xBC');
}

int wait_key() {
  int k = con().read_key();
  if (k < 0) restore_and_end();
  return k;
}

char ask_key(char def, char other) {
  for (;;) {
    int k = wait_key();
    if (k == 13) return def;
    if (k >= 'a' && k <= 'z') k -= 'a' - 'A';
    if (k == def || k == other) return static_cast<char>(k);
  }
}

std::string ask_line() {
  std::string line = con().read_line();
  if (line.empty() && con().input_ended()) restore_and_end();
  return line;
}

void show_heading(host::Console& c) {
  c.clear();
  c.text_color(host::kLightMagenta);
  c.writeln("VOK Quorvex's Terminal Assistant");
  c.writeln();
  c.text_color(host::kLightCyan);
}

}  // namespace vok::term
