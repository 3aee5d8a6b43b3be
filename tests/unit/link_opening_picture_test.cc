// The opening picture's bytes: what a BBS terminal may be sent, in what
// pieces, and the same panels under every logo drawing.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "tester/screens.h"

namespace {

struct Cell {
  unsigned char ch = ' ';
  int fg = 7, bg = 0;
  bool bright = false;
  bool drawn = false;
  bool operator==(const Cell&) const = default;
};

// Just enough of an ANSI terminal for the picture: the cursor moves, the
// colour codes and the clear it may use, and nothing else (anything else fails).
struct Screen {
  std::array<std::array<Cell, 81>, 26> cells{};
  int row = 1, col = 1, fg = 7, bg = 0;
  bool bright = false;
  std::set<int> rows_drawn;

  void feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      unsigned char c = bytes[i];
      if (c != 0x1b) {
        ASSERT_GE(c, 0x20) << "control byte " << int(c);
        ASSERT_TRUE(row >= 1 && row <= 24 && col >= 1 && col <= 80) << row << "," << col;
        cells[row][col] = Cell{c, fg, bg, bright, true};
        rows_drawn.insert(row);
        ++col;
        continue;
      }
      ASSERT_LT(i + 1, bytes.size());
      ASSERT_EQ(bytes[i + 1], '[');
      size_t j = i + 2;
      std::vector<int> args{0};
      while (j < bytes.size() && (isdigit(bytes[j]) || bytes[j] == ';')) {
        if (bytes[j] == ';')
          args.push_back(0);
        else
          args.back() = args.back() * 10 + (bytes[j] - '0');
        ++j;
      }
      ASSERT_LT(j, bytes.size());
      char op = bytes[j];
      if (op == 'H') {
        ASSERT_EQ(args.size(), 2u);
        row = args[0];
        col = args[1];
      } else if (op == 'C') {
        ASSERT_EQ(args.size(), 1u);
        col += args[0];
      } else if (op == 'J') {
        ASSERT_EQ(args, std::vector<int>{2});
      } else if (op == 'm') {
        for (int a : args) {
          if (a == 0) {
            fg = 7, bg = 0, bright = false;
          } else if (a == 1) {
            bright = true;
          } else if (a >= 30 && a <= 37) {
            fg = a - 30;
          } else if (a == 39) {
            fg = 7;
          } else if (a >= 40 && a <= 47) {
            bg = a - 40;
          } else {
            FAIL() << "colour code " << a;  // 5 (blink) is for the lamps only
          }
        }
      } else {
        FAIL() << "control " << op;
      }
      i = j;
    }
  }
};

const std::string kUpper = "\x1b[40m\x1b[2J\x1b[2;1H";
const std::string kLower = "\x1b[40m\x1b[39m\x1b[13;36H";

TEST(LinkOpeningPicture, PiecesAndHalves) {
  for (int d = 0; d < vok::kLogoDrawings; ++d) {
    std::vector<std::string> pieces = vok::opening_picture(d);
    ASSERT_GE(pieces.size(), 2u);
    size_t lower = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), 255u) << d << " piece " << i;
      if (pieces[i].rfind(kLower, 0) == 0) lower = i;
    }
    ASSERT_GT(lower, 0u);
    EXPECT_EQ(pieces[0].rfind(kUpper, 0), 0u);
    auto ends_reset = [](const std::string& p) {
      return p.size() >= 4 && p.compare(p.size() - 4, 4, "\x1b[0m") == 0;
    };
    EXPECT_TRUE(ends_reset(pieces[lower - 1]));
    EXPECT_TRUE(ends_reset(pieces.back()));

    Screen upper, lower_half;
    for (size_t i = 0; i < lower; ++i) upper.feed(pieces[i]);
    for (size_t i = lower; i < pieces.size(); ++i) lower_half.feed(pieces[i]);
    EXPECT_GE(*upper.rows_drawn.begin(), 2);
    EXPECT_LE(*upper.rows_drawn.rbegin(), 12);
    EXPECT_GE(*lower_half.rows_drawn.begin(), 13);
    EXPECT_LE(*lower_half.rows_drawn.rbegin(), 24);
  }
}

TEST(LinkOpeningPicture, PanelsAndLabelAreTheSameUnderEveryDrawing) {
  std::vector<Screen> screens(vok::kLogoDrawings);
  for (int d = 0; d < vok::kLogoDrawings; ++d) {
    for (const std::string& p : vok::opening_picture(d)) screens[d].feed(p);
  }
  for (int d = 0; d < vok::kLogoDrawings; ++d) {
    const Screen& s = screens[d];
    for (int r = 1; r <= 24; ++r) {
      for (int c = 1; c <= 80; ++c) {
        // Rows 2-12, columns 1-35 are the drawing's; the rest is common.
        if (r >= 2 && r <= 12 && c <= 35) continue;
        EXPECT_EQ(s.cells[r][c], screens[0].cells[r][c]) << d << ": " << r << "," << c;
      }
    }
    for (int top : {2, 13}) {
      for (int r = top + 5; r <= top + 9; ++r) {
        for (int c : {56, 57, 58, 67, 68, 72, 73}) {
          const Cell& lamp = s.cells[r][c];
          EXPECT_EQ(lamp.ch, 0xDC) << r << "," << c;
          EXPECT_EQ(lamp.bg, 7) << r << "," << c;
          EXPECT_EQ(lamp.fg, 0) << r << "," << c;  // dark
        }
      }
    }
    // Nothing of the drawing leaves its corner.
    for (int r = 13; r <= 16; ++r)
      for (int c = 1; c <= 35; ++c) EXPECT_FALSE(s.cells[r][c].drawn) << r << "," << c;
  }
}

TEST(LinkOpeningPicture, ArtIsCodePage437) {
  EXPECT_EQ(vok::art_to_cp437("A▄▀█░▒▓│─┌┐└┘"),
            "A\xdc\xdf\xdb\xb0\xb1\xb2\xb3\xc4\xda\xbf\xc0\xd9");
}

}  // namespace
