// The text console: a DOS-like 80x25 colour screen over a terminal.
//
// Colours, clearing and cursor control go out as ANSI/SGR when stdout is a
// terminal or VOK_CONSOLE=ansi is set; otherwise, or with NO_COLOR, text goes
// out plain, one line per line. Text is CP437, converted to UTF-8 when the
// locale is UTF-8. Keys and lines come from stdin (raw mode on a terminal,
// byte by byte otherwise).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// The sixteen text colours.
enum TextColor : uint8_t {
  kBlack = 0, kBlue, kGreen, kCyan, kRed, kMagenta, kBrown, kLightGray,
  kDarkGray, kLightBlue, kLightGreen, kLightCyan, kLightRed, kLightMagenta, kYellow, kWhite
};

class Console {
 public:
  static Console& get();

  // Sends console output to stderr instead of stdout (the caller owns stdio).
  void use_stderr();
  bool ansi() const { return ansi_; }

  // Writes at the cursor: CR to column 1, LF a row down, BS a column left.
  void write(std::string_view cp437);
  void writeln(std::string_view cp437 = {});

  void text_color(uint8_t fg);       // low four bits of the attribute
  void text_background(uint8_t bg);  // bits 4-6
  void set_attr(uint8_t attr);
  // Back to the colours the screen had when the program started (the
  // terminal's own default colours: a DOS program found them under the cursor).
  void restore_start_attr();

  // Clears the window with the current colours and homes the cursor.
  void clear();
  // 1-based, inclusive; the whole screen is 1,1,80,25.
  void window(int left, int top, int right, int bottom);
  void goto_xy(int x, int y);  // relative to the window

  // One key: a byte, -1 at end of input. CR or LF is Enter (13).
  int read_key();
  // One line without its end; CR, LF or CR LF ends it.
  std::string read_line();

  void flush();

 private:
  Console();
  void emit(std::string_view bytes);
  void emit_attr();

  int fd_ = 1;
  bool ansi_ = false;
  bool utf8_ = false;
  int fg_ = -1, bg_ = -1;  // -1: the terminal's default colour
  int left_ = 1, top_ = 1, right_ = 80, bottom_ = 25;
  bool at_line_start_ = true;
  std::string out_;
};

}  // namespace host
