// The local title screen. On DOS the console is the screen of the board's
// own computer; here it is whatever terminal the tester's output goes to.
#include <string>
#include <string_view>

#include "common/names.h"
#include "host/terminal.h"
#include "tester/fossil.h"
#include "tester/screens.h"

namespace vok {

namespace {

// The product-family initials, rows 3-11 from column 11: raised letters on a
// light grey body, lit from the upper left.
struct TitleRow {
  const char* glyphs;  // UTF-8, 58 characters
  const char* inks;    // h half blocks, g body, w white strokes, k black strokes, b between
};

// clang-format off
constexpr TitleRow kTitle[9] = {
    {"▄▄▄▄▄▄      ▄▄▄▄▄▄   ▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄   ▄▄▄▄▄▄      ▄▄▄▄▄▄",
     "hhhhhhbbbbbbhhhhhhbbbhhhhhhhhhhhhhhhhbbbhhhhhhbbbbbbhhhhhh"},
    {" \\──\\ ▄    ▄ /──/    ┌──────────────┐    ┌──┐      ▄ /──/ ",
     "gwwwkghbbbbhgwwwkgbbgwwwwwwwwwwwwwwwkgbbgwwwkgbbbbbhgwwwkg"},
    {"▀ \\  \\ ▄  ▄ /  / ▀   │  ┌────────┐  │    │  │     ▄ /  / ▀",
     "hgwggkghbbhgwggkghbbgwggkkkkkkkkkkggkgbbgwggkgbbbbhgwggkgh"},
    {" ▀ \\  \\ ▄▄ /  / ▀    │  │        │  │    │  │    ▄ /  / ▀ ",
     "bhgwggkghhgwggkghbbbgwggkbbbbbbbbwggkgbbgwggkgbbbhgwggkghb"},
    {"  ▀ \\  \\──/  / ▀     │  │        │  │    │  │─────/  /    ",
     "bbhgwggkwwwggkghbbbbgwggkbbbbbbbbwggkgbbgwggkwwwwwwggkggbb"},
    {"   ▀ \\      / ▀      │  │        │  │    │  │    ▀ \\  \\ ▄ ",
     "bbbhgwggggggkghbbbbbgwggkbbbbbbbbwggkgbbgwggkgbbbhgwggkghb"},
    {"    ▀ \\    / ▀       │  └────────┘  │    │  │     ▀ \\  \\ ▄",
     "bbbbhgwggggkghbbbbbbgwggwwwwwwwwwwggkgbbgwggkgbbbbhgwggkgh"},
    {"     ▀ \\──/ ▀        └──────────────┘    └──┘      ▀ \\──\\ ",
     "bbbbbhgwkkkghbbbbbbbgwkkkkkkkkkkkkkkkgbbgwkkkgbbbbbhgwkkkg"},
    {"       ▀▀▀▀          ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀    ▀▀▀▀        ▀▀▀▀ ",
     "bbbbbbbhhhhbbbbbbbbbbhhhhhhhhhhhhhhhhbbbbhhhhbbbbbbbhhhhhb"},
};
// clang-format on

uint8_t attr_of(char ink) {
  using namespace host;
  switch (ink) {
    case 'h':
      return kLightGray;  // light grey on black
    case 'g':
      return kLightGray << 4 | kLightGray;  // the body
    case 'w':
      return kLightGray << 4 | kWhite;  // upper and left strokes
    case 'k':
      return kLightGray << 4 | kBlack;  // lower and right strokes
    default:
      return kBlack << 4 | kLightGray;  // black between the letters
  }
}

void paint_title_row(host::Console& con, const TitleRow& row) {
  std::string glyphs = art_to_cp437(row.glyphs);
  std::string_view inks = row.inks;
  con.restore_start_attr();
  con.write(std::string(10, ' '));
  for (size_t i = 0; i < glyphs.size();) {
    size_t j = i;
    while (j < glyphs.size() && attr_of(inks[j]) == attr_of(inks[i])) ++j;
    con.set_attr(attr_of(inks[i]));
    con.write(std::string_view(glyphs).substr(i, j - i));
    i = j;
  }
  con.writeln();
}

}  // namespace

void paint_local_screen(std::string_view upload_path) {
  host::Console& con = host::Console::get();
  con.restore_start_attr();
  con.clear();
  con.writeln();
  con.writeln();
  for (const TitleRow& row : kTitle) paint_title_row(con, row);

  con.text_color(host::kLightRed);
  con.text_background(host::kBlack);
  con.writeln();
  con.writeln(std::string(24, ' ') + "Q    U    O    R    V    E    X");
  con.text_color(host::kLightCyan);
  con.writeln();
  con.writeln(std::string(34, ' ') + "Version 5.0");
  con.writeln();
  con.text_color(host::kLightBlue);
  con.writeln("Testing  " + shown(upload_path));
  con.text_color(host::kLightGreen);

  // A bad command line is reported later; the caller gets nothing here.
  if (upload_path.find(":\\") == 1 && remote_active()) {
    con.writeln("Sending user's opening screen");
    send_opening_screen();
  }
}

}  // namespace vok
