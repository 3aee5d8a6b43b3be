// The console's cell model, and that what it sends a terminal draws the same cells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/terminal.h"

namespace {

using host::Cell;
using host::Console;
using host::Screen;

// A small terminal: CUP, ED 2, SGR (0, 30-37, 90-97, 40-47), CR, LF, BS,
// pending wrap at column 80, scrolling at row 25. Enough to replay what the
// console emits and compare the result with its model.
struct TinyTerminal {
  Cell cells[25][80];
  int x = 1, y = 1;
  bool pending = false;
  uint8_t attr = 0x07;

  static int dos_of(int ansi) {
    static const int kDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return kDos[ansi];
  }
  void line_feed() {
    if (y < 25) {
      ++y;
      return;
    }
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 80; ++c) cells[r][c] = cells[r + 1][c];
    for (int c = 0; c < 80; ++c) cells[24][c] = Cell{' ', attr};
  }
  void sgr(const std::vector<int>& ps) {
    for (int p : ps) {
      if (p == 0)
        attr = 0x07;
      else if (p >= 30 && p <= 37)
        attr = static_cast<uint8_t>((attr & 0xF0) | dos_of(p - 30));
      else if (p >= 90 && p <= 97)
        attr = static_cast<uint8_t>((attr & 0xF0) | 8 | dos_of(p - 90));
      else if (p >= 40 && p <= 47)
        attr = static_cast<uint8_t>((attr & 0x0F) | (dos_of(p - 40) << 4));
    }
  }
  void feed(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char ch = static_cast<unsigned char>(s[i]);
      if (ch == 0x1b) {
        ASSERT_EQ(s[i + 1], '[');
        std::vector<int> ps{0};
        size_t j = i + 2;
        for (; j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e); ++j) {
          if (s[j] == ';')
            ps.push_back(0);
          else
            ps.back() = ps.back() * 10 + (s[j] - '0');
        }
        char fin = s[j];
        i = j;
        pending = false;
        if (fin == 'H') {
          y = ps.size() > 0 && ps[0] ? ps[0] : 1;
          x = ps.size() > 1 && ps[1] ? ps[1] : 1;
        } else if (fin == 'J') {
          for (auto& row : cells)
            for (auto& c : row) c = Cell{' ', attr};
        } else if (fin == 'm') {
          sgr(ps);
        } else {
          ADD_FAILURE() << "unexpected sequence " << fin;
        }
      } else if (ch == '\r') {
        x = 1;
        pending = false;
      } else if (ch == '\n') {
        line_feed();
        pending = false;
      } else if (ch == '\b') {
        if (x > 1) --x;
        pending = false;
      } else if (ch == '\a') {
      } else {
        ASSERT_GE(ch, 0x20) << "raw control byte reached the terminal";
        if (pending) {
          x = 1;
          line_feed();
          pending = false;
        }
        cells[y - 1][x - 1] = Cell{ch, attr};
        if (x < 80)
          ++x;
        else
          pending = true;
      }
    }
  }
};

void expect_same(const Screen& model, const TinyTerminal& term) {
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) {
      const Cell& m = model.cell(x, y);
      const Cell& t = term.cells[y - 1][x - 1];
      // Control bytes are shown as "?" outside a UTF-8 locale.
      const uint8_t shown = m.ch < 0x20 || m.ch == 0x7F ? '?' : m.ch;
      ASSERT_EQ(shown, t.ch) << "character at column " << x << ", row " << y;
      ASSERT_EQ(m.attr, t.attr) << "attribute at column " << x << ", row " << y;
    }
}

TEST(TerminalScreen, WrapsAndScrollsInsideTheWindowOnly) {
  Screen s;
  s.set_attr(0x1E);
  s.paint(1, 5, "OUTSIDE", 0x07);
  ASSERT_TRUE(s.window(10, 3, 14, 5));  // 5 columns, 3 rows
  s.clear();
  s.write("ABCDEFG\r\n");  // wraps after E, then CR LF
  EXPECT_EQ(s.row_text(3, 10, 14), "ABCDE");
  EXPECT_EQ(s.row_text(4, 10, 14), "FG   ");
  EXPECT_EQ(s.where_x(), 1);
  EXPECT_EQ(s.where_y(), 3);
  s.write("HIJKLMN");  // fills row 5, wraps: the window scrolls up
  EXPECT_EQ(s.row_text(3, 10, 14), "FG   ");
  EXPECT_EQ(s.row_text(4, 10, 14), "HIJKL");
  EXPECT_EQ(s.row_text(5, 10, 14), "MN   ");
  EXPECT_EQ(s.cell(10, 5).attr, 0x1E);
  // Nothing outside the window moved.
  EXPECT_EQ(s.row_text(5, 1, 9), "OUTSIDE  ");
  EXPECT_EQ(s.row_text(2, 10, 14), "     ");
  EXPECT_EQ(s.cell(15, 4).ch, ' ');
  EXPECT_EQ(s.cell(15, 4).attr, 0x07);
}

TEST(TerminalScreen, ClearGotoAndWindowLimits) {
  Screen s;
  s.write("XXXXXXXXXX");
  ASSERT_TRUE(s.window(4, 1, 6, 2));
  s.set_attr(0x30);
  s.clear();
  EXPECT_EQ(s.row_text(1, 1, 10), "XXX   XXXX");
  EXPECT_EQ(s.cell(4, 2).attr, 0x30);
  EXPECT_EQ(s.cell(7, 1).attr, 0x07);
  EXPECT_FALSE(s.goto_xy(4, 1));  // outside the 3-column window: ignored
  EXPECT_TRUE(s.goto_xy(3, 2));
  EXPECT_EQ(s.cursor_x(), 6);
  EXPECT_EQ(s.cursor_y(), 2);
  s.write("\b\b\b\bZ");  // backspace stops at the window's edge
  EXPECT_EQ(s.cell(4, 2).ch, 'Z');
  EXPECT_FALSE(s.window(5, 1, 4, 2));
  EXPECT_FALSE(s.window(1, 1, 81, 25));
  EXPECT_EQ(s.left(), 4);  // the old window stays
}

TEST(TerminalConsole, WhatGoesToTheTerminalDrawsTheModel) {
  std::string out;
  {
    Console c(&out, -1, /*ansi=*/true);
    c.text_color(host::kWhite);
    c.text_background(host::kBlue);
    c.clear();
    c.paint(1, 1, "\xC9\xCD\xCD\xBB", 0x4E);
    c.paint(79, 25, "\xBC", 0x1C);
    c.goto_xy(3, 2);
    c.text_color(host::kYellow);
    c.write("title");
    c.window(4, 10, 20, 12);
    c.text_background(host::kCyan);
    c.text_color(host::kBlack);
    c.clear();
    for (int i = 0; i < 5; ++i)
      c.writeln("line " + std::to_string(i) + " is longer than the window");
    c.write("\x1b[31m raw escape \x07");
    c.window(1, 1, 80, 25);
    c.text_color(host::kLightGray);
    c.text_background(host::kBlack);
    c.goto_xy(1, 20);
    c.write(std::string(85, '*'));  // DOS wraps at column 80 at once
    c.writeln("end");
    TinyTerminal t;
    c.flush();
    t.feed(out);
    expect_same(c.screen(), t);
    EXPECT_EQ(c.screen().row_text(21, 1, 8), "*****end");
  }
}

TEST(TerminalConsole, PlainOutputIsTheTextOneLinePerLine) {
  std::string out;
  Console c(&out, -1, /*ansi=*/false);
  c.text_color(host::kYellow);
  c.clear();
  c.paint(1, 1, "\xC9\xCD\xBB", 0x4E);  // frames stay out of a capture
  c.goto_xy(5, 3);
  c.write("Title");
  c.window(4, 12, 76, 21);
  c.clear();
  c.writeln("first\r");
  c.write("prompt: ");
  c.goto_xy(1, 5);
  c.write("\x1b[2Jbell\x07");
  c.writeln();
  c.flush();
  EXPECT_EQ(out, "Title\nfirst\nprompt: \n?[2Jbell\n");
  EXPECT_EQ(c.screen().cell(1, 1).ch, 0xC9);  // the model still holds them
}

struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  void send(const std::string& s) {
    EXPECT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd[1]);
    fd[1] = -1;
  }
};

TEST(TerminalInput, LinesAndKeysFromAPipe) {
  Pipe p;
  p.send("abc\r\n\r\nde\bf\rX\r\ny\nlast");
  std::string out;
  Console c(&out, p.fd[0], /*ansi=*/false);
  EXPECT_EQ(c.read_line(), "abc");  // CR LF ends it once
  EXPECT_EQ(c.read_line(), "");     // the next CR LF is an empty line
  EXPECT_EQ(c.read_line(), "df");   // BS takes back a character
  EXPECT_EQ(c.read_key(), 'X');     // the LF of "\r\n" after a line is not a key
  EXPECT_EQ(c.read_key(), 13);      // CR is Enter ...
  EXPECT_EQ(c.read_key(), 13);      // ... and so is LF: a key is one byte
  EXPECT_EQ(c.read_key(), 'y');
  EXPECT_EQ(c.read_key(), 13);
  EXPECT_FALSE(c.input_ended());
  EXPECT_EQ(c.read_line(), "last");  // a last line without its end
  EXPECT_TRUE(c.input_ended());
  EXPECT_EQ(c.read_key(), -1);
  c.flush();
  EXPECT_EQ(out, "abc\n\ndf\nlast\n");  // lines are echoed with their end
}

}  // namespace
