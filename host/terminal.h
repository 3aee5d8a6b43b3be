// The text console: a DOS-like 80x25 colour screen over a terminal.
//
// Colours, clearing and cursor control go out as ANSI/SGR when stdout is a
// terminal or VOK_CONSOLE=ansi is set; otherwise, or with NO_COLOR (or
// VOK_CONSOLE=plain), text goes out plain, one line per line. Text is CP437,
// converted to UTF-8 when the locale is UTF-8. Keys and lines come from stdin
// (raw mode on a terminal, byte by byte otherwise).
//
// Behind the output sits a cell model of the screen (Screen): character and
// attribute of every cell, a window, a cursor, DOS wrapping and scrolling
// inside the window. Unlike DOS, the host terminal can be any size and other
// programs (children) write to it too, so full-screen text is sent relative
// to the terminal's cursor and only windows are placed cell by cell.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// The sixteen text colours.
// clang-format off
enum TextColor : uint8_t {
  kBlack = 0, kBlue, kGreen, kCyan, kRed, kMagenta, kBrown, kLightGray,
  kDarkGray, kLightBlue, kLightGreen, kLightCyan, kLightRed, kLightMagenta, kYellow, kWhite
};
// clang-format on

inline constexpr int kScreenCols = 80;
inline constexpr int kScreenRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;  // low nibble foreground, bits 4-6 background
  bool operator==(const Cell&) const = default;
};

// The cell model. Coordinates are 1-based; the window is inclusive.
class Screen {
 public:
  Screen();

  // What one byte did to the cursor, for whoever mirrors the model.
  struct Effect {
    bool drawn = false;     // a character went into a cell
    bool wrapped = false;   // the cursor passed the window's right edge
    bool scrolled = false;  // the window moved up a row
  };

  // DOS Window(): ignored unless 1 <= left <= right <= 80, 1 <= top <= bottom
  // <= 25; homes the cursor.
  bool window(int left, int top, int right, int bottom);
  // Blanks the window in the current attribute and homes the cursor.
  void clear();
  // Relative to the window; ignored when outside it.
  bool goto_xy(int x, int y);
  // CR to column 1, LF a row down (scrolling at the bottom), BS a column left
  // (not past the window's edge); anything else is drawn at the cursor, which
  // wraps at the window's right edge.
  Effect put(uint8_t byte);
  void write(std::string_view cp437);
  // Cells at absolute positions, clipped to the screen; the cursor stays.
  void paint(int x, int y, std::string_view cp437, uint8_t attr);

  void set_attr(uint8_t attr) { attr_ = attr; }
  uint8_t attr() const { return attr_; }

  const Cell& cell(int x, int y) const { return cells_[y - 1][x - 1]; }
  // The characters of one row, columns from..to (absolute).
  std::string row_text(int y, int from = 1, int to = kScreenCols) const;

  int where_x() const { return cx_ - left_ + 1; }  // relative to the window
  int where_y() const { return cy_ - top_ + 1; }
  int cursor_x() const { return cx_; }  // absolute
  int cursor_y() const { return cy_; }
  int left() const { return left_; }
  int top() const { return top_; }
  int right() const { return right_; }
  int bottom() const { return bottom_; }
  bool full_window() const {
    return left_ == 1 && top_ == 1 && right_ == kScreenCols && bottom_ == kScreenRows;
  }

 private:
  void scroll_up();

  std::array<std::array<Cell, kScreenCols>, kScreenRows> cells_;
  int left_ = 1, top_ = 1, right_ = kScreenCols, bottom_ = kScreenRows;
  int cx_ = 1, cy_ = 1;
  uint8_t attr_ = 0x07;
};

// Standard output is a terminal (a progress line may be redrawn in place).
bool output_is_terminal();

class Console {
 public:
  static Console& get();

  // A console that writes into *sink instead of a terminal and reads keys
  // from in_fd (for tests: a pipe). ansi chooses the output form.
  Console(std::string* sink, int in_fd, bool ansi, bool utf8 = false);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Sends console output to stderr instead of stdout (the caller owns stdio).
  // When stderr is the caller's line too (a door on a pty gets the pty as all
  // three), stderr is first pointed at the file VOK_CONSOLE_LOG names, or at
  // /dev/null: neither the console nor a child program may paint the
  // caller's screen.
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

  // Clears the window with the current colours and homes the cursor. In plain
  // output it only ends a line that was left open.
  void clear();
  // 1-based, inclusive; the whole screen is 1,1,80,25. Homes the cursor.
  void window(int left, int top, int right, int bottom);
  void goto_xy(int x, int y);  // relative to the window
  int where_x() const { return screen_.where_x(); }
  int where_y() const { return screen_.where_y(); }

  // Cells drawn at absolute positions in the given attribute without moving
  // the cursor: frames and panels. Plain output leaves them out, so a capture
  // holds only the text.
  void paint(int x, int y, std::string_view cp437, uint8_t attr);

  // A child program has used the terminal: forget which colours and cursor
  // position the terminal has, so the next output sets them again.
  void resync();

  // One key: a byte, -1 at end of input. CR or LF is Enter (13). On a
  // terminal an escape sequence (a cursor or function key) comes back as 0,
  // DOS's mark of an extended key.
  int read_key();
  // One line without its end; CR, LF or CR LF ends it (the LF of a CR LF
  // pair is skipped by the next read, so a pipe never has to be read ahead).
  // BS or DEL takes back a character. Typed characters and the line end are
  // echoed, as DOS does.
  std::string read_line();
  // True once a read met the end of input before a key or a line end.
  bool input_ended() const { return eof_; }

  const Screen& screen() const { return screen_; }

  void flush();
  // The way out (also run at exit): sends what is left, gives the terminal
  // its own colours back when we changed them, and leaves raw mode.
  void finish();

 private:
  Console();
  void init_modes();
  void emit(std::string_view bytes);
  void emit_attr();
  void emit_char(uint8_t ch);
  void emit_cup(int x, int y);
  void sync_cursor();
  void repaint_window();
  uint8_t model_attr() const;
  void raw_mode();
  int read_byte();
  bool byte_soon();

  int fd_ = 1;
  int in_fd_ = 0;
  std::string* sink_ = nullptr;
  bool ansi_ = false;
  bool utf8_ = false;
  int fg_ = -1, bg_ = -1;              // -1: the terminal's default colour
  int shown_fg_ = -1, shown_bg_ = -1;  // what the terminal has; -2: unknown
  int term_x_ = 0, term_y_ = 0;        // terminal cursor (absolute); 0: unknown
  bool at_line_start_ = true;
  bool skip_lf_ = false;  // the last line ended with CR
  bool eof_ = false;
  std::string out_;
  Screen screen_;
};

}  // namespace host
