// The caller's opening screen: one of three logo drawings beside the Main
// panel, the Imbedded panel below it, the product label, the caption and the
// board name; a plain banner for a terminal without ANSI.
//
// The picture is painted into a cell grid first, panel cell by panel cell, and
// then sent as cursor moves, colours and characters in pieces that a DOS
// string can carry.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/cp437.h"
#include "tester/config.h"
#include "tester/fossil.h"
#include "tester/screens.h"

namespace vok {

namespace {

// Text colours (the caller's terminal draws bright ones with "1").
enum : uint8_t {
  kBlack = 0,
  kBlue = 1,
  kLightGrey = 7,
  kDarkGrey = 8,
  kLightBlue = 9,
  kWhite = 15
};

constexpr uint8_t kBox = 0xB3, kTee = 0xC3, kTeeLeft = 0xB4, kTeeUp = 0xC1, kLine = 0xC4,
                  kTopLeft = 0xDA, kTopRight = 0xBF, kBottomLeft = 0xC0, kBottomRight = 0xD9,
                  kFull = 0xDB, kLowerHalf = 0xDC, kUpperHalf = 0xDF, kLight = 0xB0, kMedium = 0xB1,
                  kDark = 0xB2;

constexpr std::string_view kCaption = "Now testing your upload";

struct Cell {
  uint8_t ch = ' ';
  uint8_t fg = kLightGrey;
  uint8_t bg = kBlack;
  bool drawn = false;
};

struct Canvas {
  Cell cell[26][81];  // 1-based rows and columns

  void put(int row, int col, uint8_t ch, uint8_t fg, uint8_t bg = kBlack) {
    cell[row][col] = Cell{ch, fg, bg, true};
  }
  void text(int row, int col, std::string_view s, uint8_t fg, uint8_t bg = kBlack) {
    for (char c : s) put(row, col++, static_cast<uint8_t>(c), fg, bg);
  }
  void run(int row, int from, int to, uint8_t ch, uint8_t fg, uint8_t bg = kBlack) {
    for (int c = from; c <= to; ++c) put(row, c, ch, fg, bg);
  }
};

// ---- the panels ---------------------------------------------------------

// A lamp housing of columns left..right (Working 52-62, Pass/Fail 64-76),
// from the top face on row t + 1 down to its shadow on row t + 11.
void paint_housing(Canvas& cv, int t, int left, int right, std::string_view heading,
                   std::initializer_list<std::pair<int, int>> lamps) {
  // Top face: white lower halves, the last one light grey.
  cv.run(t + 1, left, right - 1, kLowerHalf, kWhite);
  cv.put(t + 1, right, kLowerHalf, kLightGrey);
  // Rim.
  cv.put(t + 2, left, kFull, kWhite, kLightGrey);
  cv.run(t + 2, left + 1, right - 1, kLine, kWhite, kLightGrey);
  cv.put(t + 2, right, kLight, kDarkGrey, kLightGrey);
  // Heading.
  cv.put(t + 3, left, kFull, kWhite, kLightGrey);
  cv.run(t + 3, left + 1, right - 1, ' ', kDarkGrey, kLightGrey);
  cv.text(t + 3, left + 2, heading, kDarkGrey, kLightGrey);
  cv.put(t + 3, right, kMedium, kDarkGrey, kLightGrey);
  // Rule under the heading.
  cv.put(t + 4, left, kFull, kWhite, kLightGrey);
  cv.run(t + 4, left + 1, right - 1, kLine, kDarkGrey, kLightGrey);
  cv.put(t + 4, right, kDark, kDarkGrey, kLightGrey);
  // Five status rows: the lit left edge fades towards the bottom.
  static constexpr uint8_t kEdge[5] = {kFull, kFull, kFull, kDark, kMedium};
  for (int i = 0; i < 5; ++i) {
    int r = t + 5 + i;
    cv.put(r, left, kEdge[i], kWhite, kLightGrey);
    cv.run(r, left + 1, right - 1, ' ', kLightGrey, kLightGrey);
    for (auto [from, to] : lamps) cv.run(r, from, to, kLowerHalf, kBlack, kLightGrey);  // dark
    cv.put(r, right, kFull, kDarkGrey, kLightGrey);
  }
  // Bottom.
  cv.put(t + 10, left, kLight, kWhite, kLightGrey);
  cv.run(t + 10, left + 1, right - 1, ' ', kLightGrey, kLightGrey);
  cv.put(t + 10, right, kFull, kDarkGrey, kLightGrey);
}

// A horizontal frame line of columns from..to in blue, with the light blue
// glints of the caption box at columns 38 and 45.
void frame_line(Canvas& cv, int row, int from, int to) {
  for (int c = from; c <= to; ++c) cv.put(row, c, kLine, (c == 38 || c == 45) ? kLightBlue : kBlue);
}

// One panel, its caption box on row t (2 for Main, 13 for Imbedded).
void paint_panel(Canvas& cv, int t, std::string_view caption) {
  static constexpr std::string_view kLabels[5] = {"CRC Tests", "Expanding", "Scanning",
                                                  "Imbedded Scan", "Clearing"};
  // Caption box.
  cv.put(t, 36, kTopLeft, kLightBlue);
  frame_line(cv, t, 37, 50);
  cv.put(t, 51, kTopRight, kBlue);
  cv.put(t + 1, 36, kBox, kLightBlue);
  cv.text(t + 1, 38, caption, kWhite);
  cv.put(t + 1, 51, kBox, kBlue);
  // The box opens into the frame, whose top edge runs on behind the housings.
  cv.put(t + 2, 36, kTee, kLightBlue);
  frame_line(cv, t + 2, 37, 50);
  cv.put(t + 2, 51, kTeeUp, kBlue);
  cv.put(t + 2, 63, kLine, kBlue);
  cv.put(t + 2, 77, kLine, kBlue);
  cv.put(t + 2, 78, kTopRight, kBlue);
  // Heading row; columns 38-51 stay blank for the name or activity field.
  cv.put(t + 3, 36, kBox, kLightBlue);
  cv.put(t + 3, 78, kBox, kBlue);
  // Divider.
  cv.put(t + 4, 36, kTee, kLightBlue);
  frame_line(cv, t + 4, 37, 51);
  cv.put(t + 4, 77, kLine, kBlue);
  cv.put(t + 4, 78, kTeeLeft, kBlue);
  // Status rows.
  for (int i = 0; i < 5; ++i) {
    cv.put(t + 5 + i, 36, kBox, kLightBlue);
    cv.text(t + 5 + i, 38, kLabels[i], kWhite);
    cv.put(t + 5 + i, 78, kBox, kBlue);
  }
  // Bottom.
  cv.put(t + 10, 36, kBottomLeft, kLightBlue);
  frame_line(cv, t + 10, 37, 51);
  cv.put(t + 10, 63, kLine, kBlue);
  cv.put(t + 10, 77, kLine, kBlue);
  cv.put(t + 10, 78, kBottomRight, kBlue);

  paint_housing(cv, t, 52, 62, "Working", {{56, 58}});
  paint_housing(cv, t, 64, 76, "Pass/Fail", {{67, 68}, {72, 73}});
  // The housings' shadow.
  cv.run(t + 11, 52, 76, kUpperHalf, kDarkGrey);
  cv.put(t + 11, 52, kUpperHalf, kLightGrey);
  cv.put(t + 11, 64, kUpperHalf, kLightGrey);
}

// ---- the product label and the lamp legend below it ---------------------

// Frames shade from dark grey on the left to bright white on the right.
uint8_t shade_at(int col) {
  return col <= 13 ? kDarkGrey : col <= 22 ? kLightGrey : kWhite;
}

void frame_row(Canvas& cv, int row, uint8_t left, uint8_t right) {
  cv.put(row, 6, left, shade_at(6));
  for (int c = 7; c <= 29; ++c) cv.put(row, c, kLine, shade_at(c));
  cv.put(row, 30, right, shade_at(30));
}

void paint_label(Canvas& cv) {
  cv.put(17, 6, kTopLeft, kDarkGrey);
  cv.put(17, 7, ' ', kDarkGrey);
  cv.text(17, 8, "VOK Quorvex V.4 (tm)", kLightGrey);
  cv.run(17, 28, 29, kLine, kWhite);
  cv.put(17, 30, kTopRight, kWhite);
  frame_row(cv, 18, kBottomLeft, kBottomRight);

  // What the lamps say, drawn as the lamps are: half blocks on light grey.
  frame_row(cv, 19, kTopLeft, kTopRight);
  struct Key {
    int row, col;
    uint8_t lamp;
    std::string_view word;
  };
  static constexpr Key kKeys[4] = {
      {20, 8, 11, "Working"}, {20, 20, 1, "Passed"}, {21, 8, 12, "Failed"}, {21, 20, 0, "Waiting"}};
  for (int r : {20, 21}) {
    cv.put(r, 6, kBox, kDarkGrey);
    cv.put(r, 30, kBox, kWhite);
  }
  for (const Key& k : kKeys) {
    cv.put(k.row, k.col, kLowerHalf, k.lamp, kLightGrey);
    cv.text(k.row, k.col + 2, k.word, kLightGrey);
  }
  frame_row(cv, 22, kBottomLeft, kBottomRight);
}

// ---- the logo drawings ---------------------------------------------------

struct Ink {
  char key;
  uint8_t fg, bg;
};
struct ArtRow {
  const char* glyphs;  // UTF-8, 35 characters
  const char* inks;    // one key per character; blank: nothing drawn
};
struct Drawing {
  Ink inks[16];
  std::array<ArtRow, 11> rows;  // rows 2-12, columns 1-35
};

// clang-format off
const Drawing kDrawings[3] = {
    // 0: dripping block letters, light and dark grey over blue shades
    {{{'a', 7, 0}, {'b', 7, 1}, {'c', 0, 1}, {'d', 0, 7}, {'e', 9, 1}, {'f', 8, 0}, {'g', 1, 7}, {'h', 1, 0}, {'i', 8, 1}, {'j', 8, 7}, {'k', 15, 0}},
     {{
         {"                                   ",
          "                                   "},
         {"▀▀▀▀   ▌▀▀▀  ▀▀▀▀▀▀▀▀▀  ▀▀▀▌   ▀▀▀▀",
          "abbc   dbbb  bbbbbbbbb  bbba   bbba"},
         {" ▌▒▒▌  ▌▒▒▌ ▌▒▒ ▀▀▀ ▒▒▌ ▌▒▒▌   ▒ ▀ ",
          " beea  beef beebfffbeeg beef  bebh "},
         {"   ▒  ▀▒▒▀  ▌▒▒▌   ▌▒▒▐ ▌▒▒▌▀ ▒    ",
          "  beb ceeh  beef   deei beefcbeb   "},
         {"  ▀░░▀ ░    ▌░░▌   ▌░░▐ ▌░░▌░░░▌   ",
          "  heecbeb   beef   deei beegeeef   "},
         {"    ░░░░▀   ▌░░▌   ▌░░▐ ▌░░▌▀ ░    ",
          "   beeeeh   beef   deei beefhbeb   "},
         {"   ▌░░░▐    ▌░░ ▀▀▀ ░░▐ ▌░░▌   ░ ▀ ",
          "   deeei    beebdddbeei beef  bebc "},
         {"    ▄▄▄▌     ▀▄▄▄▄▄▄▄▄  ▌▄▄▌   ▀▄▄▀",
          "    iiif     giiiiiiii  biif   giid"},
         {"    █  █     █   ▀  █   ▐▌▌      ▀ ",
          "    f  f     f   j  f   ffd      j "},
         {"    ▀  █     ▀      █   ▐▌QUOrvex  ",
          "    a  f     j      f   ffkkkaaaa  "},
         {"       ▀            ▀   ▌▌         ",
          "       a            j   da         "},
     }}},
    // 1: brush strokes in red and light red
    {{{'a', 0, 4}, {'b', 12, 4}, {'c', 4, 0}, {'d', 7, 4}, {'e', 12, 0}, {'f', 14, 0}},
     {{
         {"▀▀        ▌▀   ▀ ▀▀     ▐▌ ▌    ▄▀▀",
          "aa        bc   adaa     ebdc    ebc"},
         {"▌ ▄      ▀   ▄  ▀▀▀ ▀   █▌ ▌  ▄▀   ",
          "ade      bd  eddcccda   ebdc  ebd  "},
         {"▌ ▐▌    ▄ ▀ ▄▀ ▀     ▀ ▐█▓ ▀▄▀ ▀   ",
          "adbe    edc ebdc   dda eebdaebdc   "},
         {"  ▓█   ▐▌   █ ▐▌    ▓ ▌▐█▓         ",
          " dbe   ebd  edbe   dbdceebdddd     "},
         {" ▌ ▐▄  ▀ ▀ ▐█▓▐▀    ▓  ▐█▓         ",
          " adbe  bdc eebbe   dbddeebddd      "},
         {"   ▓▀▌█     █▌▐▌    ▓ ▌▐█▓   ▀▄    ",
          "  dbbeedd   ebbe   dbdceebdddbe    "},
         {"  ▀  █▌ ▀    ▄ ▌       ▐▌▓  ▀ ▀▄   ",
          "  cddebdc    bde   ddd ebbd cdbe   "},
         {"    ▓▀▄       ▄ ▄▄▀    ▐▌    ▀ ▓▀▄ ",
          "   dbbbd      bdeebdd  ebdd  cdbbe "},
         {"   ▀  ▀▀       ▀▀▄▄▀   ▐▌         █",
          "   cddba       ecbbe   ebdd    ddde"},
         {"   ▌   ▀             QUOrvex    ▀  ",
          "   adddc             fffeeee    cdd"},
         {"                                   ",
          "                                   "},
     }}},
    // 2: shaded full blocks, dark grey to white, between two rules
    {{{'a', 15, 0}, {'b', 8, 0}, {'c', 8, 7}, {'d', 0, 7}, {'e', 15, 7}, {'f', 7, 0}, {'g', 7, 7}},
     {{
         {"                                   ",
          "                                   "},
         {"                                   ",
          "                                   "},
         {" ██▄     ███▄ ▄███████▄  ▐██▄   ▄█▀",
          " aaa     aaab aaaaaaaaa  aaab   aaa"},
         {"  ██▀   ▄███▀▐███▀▀▀▀██▌ ▐███ ▄█▀█▀",
          "  aac   aaabbaaabbbbbaaa aaab aaabb"},
         {"  ▌▄▄▐ ▄▄▄▄▀ ▌▄▄█    ▄▄▐▌▌▄▄▄▄▄▄▀  ",
          "  deec aeecb deeb    eecbdeeeeccb  "},
         {"   ▀  ▀   █  ▌  █      ▐▌▌     ▌   ",
          "   fggdgggb  dggb    ggcbdgggggf   "},
         {"    ▀▄▄▄▄█   ▌▄▄█    ▄▄▄▌▌▄▄█▀▄▄▄  ",
          "    fccccb   dccb    cccbdccbfccb  "},
         {"     ▄▄▄█     ▀▄▄▄▄▄▄▄▄█ ▌▄▄█  ▀▄▄▄",
          "     cccb     fccccccccb dccb  fccb"},
         {"                                   ",
          "                                   "},
         {"      ────────────── QuoRVEX ──    ",
          "      bbbbbfffffaaaa fffffff ba    "},
         {"                                   ",
          "                                   "},
     }}},
};
// clang-format on

// The art is kept in UTF-8 so that the source stays readable.
uint8_t cp437_of(uint32_t code_point) {
  if (code_point < 0x80) return static_cast<uint8_t>(code_point);
  static const std::array<uint32_t, 128> table = [] {
    std::array<uint32_t, 128> t{};
    for (int b = 0; b < 128; ++b) {
      std::string u = host::cp437_to_utf8(std::string(1, static_cast<char>(0x80 + b)));
      uint32_t cp = static_cast<uint8_t>(u[0]) & (u.size() == 2 ? 0x1F : 0x0F);
      for (size_t i = 1; i < u.size(); ++i) cp = (cp << 6) | (static_cast<uint8_t>(u[i]) & 0x3F);
      t[b] = cp;
    }
    return t;
  }();
  for (int b = 0; b < 128; ++b)
    if (table[b] == code_point) return static_cast<uint8_t>(0x80 + b);
  std::abort();  // a character that CP437 does not have: a broken drawing
}

void paint_drawing(Canvas& cv, const Drawing& d) {
  for (int i = 0; i < 11; ++i) {
    std::string g = art_to_cp437(d.rows[i].glyphs);
    std::string_view k = d.rows[i].inks;
    if (g.size() != 35 || k.size() != 35) std::abort();  // caught by any test run
    for (int col = 1; col <= 35; ++col) {
      char key = k[col - 1];
      if (key == ' ') continue;
      for (const Ink& ink : d.inks) {
        if (ink.key == key) cv.put(2 + i, col, static_cast<uint8_t>(g[col - 1]), ink.fg, ink.bg);
      }
    }
  }
}

// ---- sending ---------------------------------------------------------------

constexpr size_t kPieceMax = 255;

// Collects the bytes of one half in pieces of at most kPieceMax; a control
// sequence is never split.
class Pieces {
 public:
  explicit Pieces(std::vector<std::string>* out) : out_(out) {}
  void add(std::string_view unit) {
    if (out_->empty() || out_->back().size() + unit.size() > kPieceMax || fresh_) {
      out_->emplace_back();
      fresh_ = false;
    }
    out_->back().append(unit);
  }
  void next_half() { fresh_ = true; }

 private:
  std::vector<std::string>* out_;
  bool fresh_ = true;
};

// What the caller's terminal has in force, as far as we know it.
struct Pen {
  int fg = -1;  // 0-7, -1 unknown
  int bg = 0;   // 0-7, -1 unknown
  bool bright = false;
  bool known = false;  // bright and bg are known
};

constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // DOS colour order to ANSI

void set_colour(Pieces& p, Pen& pen, const Cell& c) {
  bool blank = c.ch == ' ';
  int fg = c.fg & 7;
  bool bright = c.fg >= 8;
  std::string codes;
  auto add = [&codes](const std::string& code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (!pen.known || (pen.bright && !bright && !blank)) {
    // Only a reset turns "bright" off. It leaves the terminal's own colours,
    // light grey on black on a BBS terminal but not everywhere: both are set
    // again.
    add("0");
    pen = Pen{-1, -1, false, true};
  }
  if (!blank) {
    if (bright && !pen.bright) {
      add("1");
      pen.bright = true;
    }
    if (pen.fg != fg) {
      add("3" + std::to_string(kAnsi[fg]));
      pen.fg = fg;
    }
  }
  if (pen.bg != c.bg) {
    add("4" + std::to_string(kAnsi[c.bg & 7]));
    pen.bg = c.bg;
  }
  if (!codes.empty()) p.add("\x1b[" + codes + "m");
}

// Rows from..to of the canvas, the cursor starting at (row, col).
void encode(const Canvas& cv, int from, int to, int row, int col, Pen& pen, Pieces& p) {
  for (int r = from; r <= to; ++r) {
    for (int c = 1; c <= 80; ++c) {
      const Cell& cell = cv.cell[r][c];
      // The screen was cleared to black: blank black cells need nothing.
      if (!cell.drawn || (cell.ch == ' ' && cell.bg == kBlack)) continue;
      if (r != row) {
        p.add("\x1b[" + std::to_string(r) + ";" + std::to_string(c) + "H");
      } else if (c > col) {
        int gap = c - col;
        if (gap <= 4 && pen.known && pen.bg == kBlack)
          p.add(std::string(static_cast<size_t>(gap), ' '));
        else
          p.add("\x1b[" + std::to_string(gap) + "C");
      }
      set_colour(p, pen, cell);
      p.add(std::string(1, static_cast<char>(cell.ch)));
      row = r;
      col = c + 1;
    }
  }
}

}  // namespace

std::string art_to_cp437(std::string_view utf8) {
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    auto c = static_cast<uint8_t>(utf8[at++]);
    uint32_t cp = c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more > 0) cp = c & (0x3F >> more);
    for (; more > 0 && at < utf8.size(); --more)
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[at++]) & 0x3F);
    out += static_cast<char>(cp437_of(cp));
  }
  return out;
}

std::vector<std::string> opening_picture(int drawing) {
  Canvas cv;
  paint_drawing(cv, kDrawings[drawing]);
  paint_panel(cv, 2, "Main");
  paint_panel(cv, 13, "Imbedded");
  paint_label(cv);

  std::vector<std::string> out;
  Pieces p(&out);
  Pen pen;  // the background is black after the first sequence; nothing else is known
  p.add("\x1b[40m\x1b[2J\x1b[2;1H");
  encode(cv, 2, 12, 2, 1, pen, p);
  p.add("\x1b[0m");

  p.next_half();
  p.add("\x1b[40m\x1b[39m\x1b[13;36H");
  pen = Pen{};
  pen.known = true;  // reset, black background; the default foreground is the terminal's
  encode(cv, 13, 24, 13, 36, pen, p);
  p.add("\x1b[0m");
  return out;
}

void send_opening_screen() {
  if (ansi_caller()) {
    // Seeds a second apart differ little; mt19937 spreads them, where a
    // plain LCG's first draw would hardly move.
    std::mt19937 pick(host::time_of_day_seed());
    int drawing = std::uniform_int_distribution<int>(0, kLogoDrawings - 1)(pick);
    for (const std::string& piece : opening_picture(drawing)) send_remote(piece);
  } else {
    send_remote("Please Wait while the file is scanned by...\n\r");
    send_remote("VOK Quorvex Version 5.0");
    send_remote("\n\r");
    send_remote("\n\r");
  }
  if (ansi_caller()) {
    send_remote("\x1b[13;11H\x1b[0;1;33m" + std::string(kCaption));
    send_remote("\x1b[14;1H\x1b[0;1m" + cfg.BOARDNAME);
  }
}

}  // namespace vok
