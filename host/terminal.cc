#include "host/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/cp437.h"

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

}  // namespace

Console& Console::get() {
  static Console c;
  return c;
}

Console::Console() {
  const char* mode = std::getenv("VOK_CONSOLE");
  bool forced = mode && std::strcmp(mode, "ansi") == 0;
  bool plain = mode && std::strcmp(mode, "plain") == 0;
  ansi_ = (forced || isatty(1)) && !plain && std::getenv("NO_COLOR") == nullptr;
  utf8_ = locale_is_utf8();
}

void Console::use_stderr() {
  flush();
  fd_ = 2;
  if (std::getenv("VOK_CONSOLE") == nullptr) ansi_ = isatty(2) && !std::getenv("NO_COLOR");
}

void Console::emit(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() > 4096) flush();
}

void Console::emit_attr() {
  if (!ansi_) return;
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
}

void Console::write(std::string_view text) {
  std::string chunk;
  for (char c : text) {
    if (!ansi_ && c == '\r') continue;  // plain: one line per line
    chunk += c;
  }
  if (chunk.empty()) return;
  at_line_start_ = chunk.back() == '\n';
  emit(utf8_ ? cp437_to_utf8(chunk) : chunk);
}

void Console::writeln(std::string_view text) {
  write(text);
  emit(ansi_ ? "\r\n" : "\n");
  at_line_start_ = true;
}

void Console::text_color(uint8_t fg) {
  if (fg_ < 0 && bg_ < 0) bg_ = -1;
  fg_ = fg & 0x0F;
  emit_attr();
}

void Console::text_background(uint8_t bg) {
  bg_ = bg & 0x07;
  emit_attr();
}

void Console::set_attr(uint8_t attr) {
  fg_ = attr & 0x0F;
  bg_ = (attr >> 4) & 0x07;
  emit_attr();
}

void Console::restore_start_attr() {
  fg_ = -1;
  bg_ = -1;
  emit_attr();
}

void Console::clear() {
  if (ansi_) {
    emit_attr();
    emit("\x1b[2J\x1b[H");
  }
  at_line_start_ = true;
}

void Console::window(int left, int top, int right, int bottom) {
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
}

void Console::goto_xy(int x, int y) {
  if (!ansi_) return;
  emit("\x1b[" + std::to_string(top_ + y - 1) + ";" + std::to_string(left_ + x - 1) + "H");
}

int Console::read_key() {
  flush();
  unsigned char c;
  for (;;) {
    ssize_t r = ::read(0, &c, 1);
    if (r == 1) return c == '\n' ? 13 : c;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

std::string Console::read_line() {
  flush();
  std::string line;
  unsigned char c;
  for (;;) {
    ssize_t r = ::read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1 || c == '\n') break;
    if (c == '\r') break;
    line += static_cast<char>(c);
  }
  return line;
}

void Console::flush() {
  if (out_.empty()) return;
  write_all(fd_, out_.data(), out_.size());
  out_.clear();
}

}  // namespace host
