#include "host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/cp437.h"
#include "host/signal_guard.h"

namespace host {

namespace {

// DOS colour order (blue first) to ANSI order (red first).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a console that went away is not worth dying for
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The terminal as we found it, for the way out (also from a signal).
struct termios saved_tio;
volatile sig_atomic_t raw_fd = -1;

void restore_tty() {
  if (raw_fd >= 0) {
    tcsetattr(raw_fd, TCSANOW, &saved_tio);
    raw_fd = -1;
  }
}

void on_fatal_signal(int sig) {
  restore_tty();
  end_by_signal(sig);
}

// The same open file, or the same terminal reached by another name.
bool same_file(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

void at_exit() {
  Console::get().finish();
}

}  // namespace

// ---------------------------------------------------------------- Screen

Screen::Screen() {
  for (auto& row : cells_) row.fill(Cell{});
}

bool Screen::window(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kScreenCols || bottom > kScreenRows || left > right ||
      top > bottom)
    return false;
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cx_ = left_;
  cy_ = top_;
  return true;
}

void Screen::clear() {
  for (int y = top_; y <= bottom_; ++y)
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = Cell{' ', attr_};
  cx_ = left_;
  cy_ = top_;
}

bool Screen::goto_xy(int x, int y) {
  if (x < 1 || y < 1 || x > right_ - left_ + 1 || y > bottom_ - top_ + 1) return false;
  cx_ = left_ + x - 1;
  cy_ = top_ + y - 1;
  return true;
}

void Screen::scroll_up() {
  for (int y = top_; y < bottom_; ++y)
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = cells_[y][x - 1];
  for (int x = left_; x <= right_; ++x) cells_[bottom_ - 1][x - 1] = Cell{' ', attr_};
}

Screen::Effect Screen::put(uint8_t byte) {
  Effect e;
  auto line_feed = [&] {
    if (cy_ < bottom_) {
      ++cy_;
    } else {
      scroll_up();
      e.scrolled = true;
    }
  };
  switch (byte) {
    case '\r':
      cx_ = left_;
      break;
    case '\n':
      line_feed();
      break;
    case '\b':
      if (cx_ > left_) --cx_;
      break;
    case '\a':
      break;
    default:
      cells_[cy_ - 1][cx_ - 1] = Cell{byte, attr_};
      e.drawn = true;
      if (++cx_ > right_) {
        cx_ = left_;
        e.wrapped = true;
        line_feed();
      }
  }
  return e;
}

void Screen::write(std::string_view cp437) {
  for (char c : cp437) put(static_cast<uint8_t>(c));
}

void Screen::paint(int x, int y, std::string_view cp437, uint8_t attr) {
  if (y < 1 || y > kScreenRows) return;
  for (size_t i = 0; i < cp437.size(); ++i) {
    int cx = x + static_cast<int>(i);
    if (cx >= 1 && cx <= kScreenCols)
      cells_[y - 1][cx - 1] = Cell{static_cast<uint8_t>(cp437[i]), attr};
  }
}

std::string Screen::row_text(int y, int from, int to) const {
  std::string s;
  for (int x = from; x <= to; ++x) s += static_cast<char>(cells_[y - 1][x - 1].ch);
  return s;
}

// ---------------------------------------------------------------- Console

Console& Console::get() {
  // Never destroyed: the exit handler that puts the terminal back runs after
  // static destructors would have freed a static instance.
  static Console* c = new Console;
  return *c;
}

Console::Console() {
  init_modes();
  std::atexit(at_exit);
}

Console::Console(std::string* sink, int in_fd, bool ansi, bool utf8)
    : in_fd_(in_fd), sink_(sink), ansi_(ansi), utf8_(utf8) {}

Console::~Console() {
  flush();
}

void Console::init_modes() {
  const char* mode = std::getenv("VOK_CONSOLE");
  bool forced = mode && std::strcmp(mode, "ansi") == 0;
  bool plain = mode && std::strcmp(mode, "plain") == 0;
  ansi_ = (forced || isatty(fd_)) && !plain && std::getenv("NO_COLOR") == nullptr;
  utf8_ = locale_is_utf8();
}

void Console::use_stderr() {
  flush();
  if (same_file(2, 0) || same_file(2, 1)) {
    const char* log = std::getenv("VOK_CONSOLE_LOG");
    int fd = -1;
    if (log && *log) fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 2);  // without close-on-exec: children write there too
      close(fd);
    }
  }
  fd_ = 2;
  if (std::getenv("VOK_CONSOLE") == nullptr) ansi_ = isatty(2) && !std::getenv("NO_COLOR");
}

void Console::emit(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() > 4096) flush();
}

uint8_t Console::model_attr() const {
  int fg = fg_ < 0 ? kLightGray : fg_;
  int bg = bg_ < 0 ? kBlack : bg_;
  return static_cast<uint8_t>(fg | (bg << 4));
}

void Console::emit_attr() {
  if (!ansi_ || (shown_fg_ == fg_ && shown_bg_ == bg_)) return;
  std::string sgr = "\x1b[0";
  if (fg_ >= 0) {
    sgr += fg_ >= 8 ? ";9" : ";3";
    sgr += static_cast<char>('0' + kAnsiOf[fg_ & 7]);
  }
  if (bg_ >= 0) {
    sgr += ";4";
    sgr += static_cast<char>('0' + kAnsiOf[bg_ & 7]);
  }
  sgr += 'm';
  emit(sgr);
  shown_fg_ = fg_;
  shown_bg_ = bg_;
}

// One cell's character. Control bytes never reach the terminal as such: they
// are shown as their CP437 glyphs, as on a DOS screen, or as "?".
void Console::emit_char(uint8_t ch) {
  if (ch == 0) ch = ' ';
  char c = static_cast<char>(ch);
  bool control = ch < 0x20 || ch == 0x7F;
  if (utf8_) {
    emit(cp437_to_utf8(std::string_view(&c, 1), true));
  } else {
    emit(control ? std::string_view("?") : std::string_view(&c, 1));
  }
}

void Console::emit_cup(int x, int y) {
  emit("\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "H");
  term_x_ = x;
  term_y_ = y;
}

// Puts the terminal's cursor where the model has it.
void Console::sync_cursor() {
  if (term_x_ != screen_.cursor_x() || term_y_ != screen_.cursor_y())
    emit_cup(screen_.cursor_x(), screen_.cursor_y());
}

// A window scrolled: the terminal cannot scroll part of a row, so the
// window's rows are drawn again from the model.
void Console::repaint_window() {
  int save_fg = fg_, save_bg = bg_;
  for (int y = screen_.top(); y <= screen_.bottom(); ++y) {
    emit_cup(screen_.left(), y);
    for (int x = screen_.left(); x <= screen_.right(); ++x) {
      const Cell& c = screen_.cell(x, y);
      fg_ = c.attr & 0x0F;
      bg_ = (c.attr >> 4) & 0x07;
      emit_attr();
      emit_char(c.ch);
    }
  }
  fg_ = save_fg;
  bg_ = save_bg;
  term_x_ = 0;
}

void Console::write(std::string_view text) {
  screen_.set_attr(model_attr());
  if (!ansi_) {
    // Plain: the text alone, one line per line.
    for (char c : text) {
      uint8_t b = static_cast<uint8_t>(c);
      Screen::Effect e = screen_.put(b);
      if (b == '\n') {
        emit("\n");
        at_line_start_ = true;
      } else if (e.drawn) {
        emit_char(b);
        at_line_start_ = false;
      }
    }
    return;
  }
  bool full = screen_.full_window();
  for (char c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    int px = screen_.cursor_x(), py = screen_.cursor_y();
    Screen::Effect e = screen_.put(b);
    if (full) {
      // Relative to wherever the terminal's cursor is: a child may have
      // moved it, as DOS children move the BIOS cursor.
      if (e.drawn) {
        emit_attr();
        emit_char(b);
        if (e.wrapped) emit("\r\n");  // DOS wraps at once; a terminal waits
      } else if (b == '\r') {
        emit("\r");
      } else if (b == '\n') {
        emit("\n");
      } else if (b == '\b') {
        emit("\b");
      } else if (b == '\a') {
        emit("\a");
      }
      term_x_ = screen_.cursor_x();
      term_y_ = screen_.cursor_y();
    } else {
      if (e.drawn) {
        if (term_x_ != px || term_y_ != py) emit_cup(px, py);
        emit_attr();
        emit_char(b);
        term_x_ = px < kScreenCols ? px + 1 : 0;
      } else if (b == '\a') {
        emit("\a");
      }
      if (e.scrolled) repaint_window();
    }
  }
  if (!full) sync_cursor();
  at_line_start_ = screen_.where_x() == 1;
}

void Console::writeln(std::string_view text) {
  write(text);
  write("\r\n");
  at_line_start_ = true;
}

void Console::text_color(uint8_t fg) {
  fg_ = fg & 0x0F;
}

void Console::text_background(uint8_t bg) {
  bg_ = bg & 0x07;
}

void Console::set_attr(uint8_t attr) {
  fg_ = attr & 0x0F;
  bg_ = (attr >> 4) & 0x07;
}

void Console::restore_start_attr() {
  fg_ = -1;
  bg_ = -1;
  if (ansi_) emit_attr();
}

void Console::clear() {
  screen_.set_attr(model_attr());
  screen_.clear();
  if (!ansi_) {
    if (!at_line_start_) emit("\n");
    at_line_start_ = true;
    return;
  }
  emit_attr();
  if (screen_.full_window()) {
    emit("\x1b[2J\x1b[H");
    term_x_ = term_y_ = 1;
  } else {
    std::string blanks(static_cast<size_t>(screen_.right() - screen_.left() + 1), ' ');
    for (int y = screen_.top(); y <= screen_.bottom(); ++y) {
      emit_cup(screen_.left(), y);
      emit(blanks);
    }
    term_x_ = 0;
    sync_cursor();
  }
  at_line_start_ = true;
}

void Console::window(int left, int top, int right, int bottom) {
  if (!screen_.window(left, top, right, bottom)) return;
  if (ansi_) sync_cursor();
}

void Console::goto_xy(int x, int y) {
  if (!screen_.goto_xy(x, y)) return;
  if (ansi_) {
    sync_cursor();
  } else if (!at_line_start_) {
    emit("\n");
    at_line_start_ = true;
  }
}

void Console::paint(int x, int y, std::string_view cp437, uint8_t attr) {
  screen_.paint(x, y, cp437, attr);
  if (!ansi_ || y < 1 || y > kScreenRows) return;
  int save_fg = fg_, save_bg = bg_;
  fg_ = attr & 0x0F;
  bg_ = (attr >> 4) & 0x07;
  bool placed = false;
  for (size_t i = 0; i < cp437.size(); ++i) {
    int cx = x + static_cast<int>(i);
    if (cx < 1 || cx > kScreenCols) continue;
    if (!placed) {
      emit_cup(cx, y);
      emit_attr();
      placed = true;
    }
    emit_char(static_cast<uint8_t>(cp437[i]));
    term_x_ = cx < kScreenCols ? cx + 1 : 0;
  }
  fg_ = save_fg;
  bg_ = save_bg;
  sync_cursor();
}

void Console::resync() {
  shown_fg_ = shown_bg_ = -2;
  term_x_ = term_y_ = 0;
}

// ---------------------------------------------------------------- input

// Raw mode on a terminal: one byte per key, no echo (we echo ourselves).
// Ctrl-C still interrupts. The old mode comes back at exit and on fatal signals.
void Console::raw_mode() {
  if (raw_fd >= 0 || !isatty(in_fd_) || sink_ != nullptr) return;
  struct termios tio;
  if (tcgetattr(in_fd_, &tio) != 0) return;
  saved_tio = tio;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tio.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(in_fd_, TCSANOW, &tio) != 0) return;
  raw_fd = in_fd_;
  // For the rest of the run; a handler already there is the program's own.
  static std::optional<SignalGuard> guard;
  if (!guard)
    guard.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT}, on_fatal_signal,
                  SignalGuard::Over::kDefaultOnly, true);
}

int Console::read_byte() {
  unsigned char c;
  for (;;) {
    ssize_t r = ::read(in_fd_, &c, 1);
    if (r == 1) return c;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// True when another byte arrives within a moment: the rest of an escape
// sequence, as opposed to a lone Esc key.
bool Console::byte_soon() {
  struct pollfd p {
    in_fd_, POLLIN, 0
  };
  return poll(&p, 1, 30) > 0;
}

int Console::read_key() {
  flush();
  raw_mode();
  bool tty = isatty(in_fd_);
  for (;;) {
    int b = read_byte();
    if (b < 0) {
      eof_ = true;
      return -1;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (b == '\n') continue;
    }
    if (tty && b == 0x1b && byte_soon()) {
      int c = read_byte();
      if (c == '[') {
        while (byte_soon()) {
          int d = read_byte();
          if (d < 0 || (d >= 0x40 && d <= 0x7E)) break;
        }
      } else if (c == 'O' && byte_soon()) {
        read_byte();
      }
      return 0;
    }
    if (b == '\r' || b == '\n') return 13;
    return b;
  }
}

std::string Console::read_line() {
  flush();
  raw_mode();
  bool tty = isatty(in_fd_);
  std::string line;
  for (;;) {
    int b = read_byte();
    if (b < 0) {
      eof_ = true;
      break;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (b == '\n') continue;
    }
    if (b == '\r') {
      skip_lf_ = !tty;  // a pipe's CR LF ends one line, not two
      break;
    }
    if (b == '\n') break;
    if (b == '\b' || b == 0x7F) {
      if (!line.empty()) {
        line.pop_back();
        if (ansi_) write("\b \b");
      }
      continue;
    }
    if (tty && b == 0x1b) {
      while (byte_soon()) {
        int d = read_byte();
        if (d < 0 || (d >= 0x40 && d <= 0x7E && d != '[' && d != 'O')) break;
      }
      continue;
    }
    if (b < 0x20 || line.size() >= 255) continue;
    line += static_cast<char>(b);
    if (ansi_) write(std::string_view(&line.back(), 1));
  }
  if (!ansi_) write(line);
  writeln();
  return line;
}

void Console::finish() {
  if (ansi_ && (shown_fg_ != -1 || shown_bg_ != -1)) {
    emit("\x1b[0m");
    shown_fg_ = shown_bg_ = -1;
  }
  flush();
  if (sink_ == nullptr) restore_tty();
}

void Console::flush() {
  if (out_.empty()) return;
  if (sink_) {
    sink_->append(out_);
  } else {
    write_all(fd_, out_.data(), out_.size());
  }
  out_.clear();
}

bool output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace host
