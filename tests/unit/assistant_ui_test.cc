// Boxes, colours and pauses of the installer's screens.
#include <gtest/gtest.h>

#include <string>

#include "assistant/ui.h"

namespace vok::term {
namespace {

TEST(AssistantUi, DrawBoxFrameAndInside) {
  std::string out;
  host::Console c(&out, -1, true);
  draw_box(c, 2, 12, 4, 70, host::kDarkGray, host::kRed, host::kBlue, host::kYellow);
  const host::Screen& s = c.screen();
  const uint8_t frame = 0x48, fill = 0x1E;
  struct Expect {
    int x, y;
    uint8_t ch, attr;
  };
  const Expect cells[] = {
      {12, 2, 0xC9, frame}, {13, 2, 0xCD, frame}, {69, 2, 0xCD, frame}, {70, 2, 0xBB, frame},
      {12, 3, 0xBA, frame}, {13, 3, ' ', fill},   {69, 3, ' ', fill},   {70, 3, 0xBA, frame},
      {12, 4, 0xC8, frame}, {40, 4, 0xCD, frame}, {70, 4, 0xBC, frame}, {11, 3, ' ', 0x07},
      {71, 3, ' ', 0x07},   {40, 1, ' ', 0x07},   {40, 5, ' ', 0x07},
  };
  for (const Expect& e : cells) {
    EXPECT_EQ(s.cell(e.x, e.y).ch, e.ch) << e.x << "," << e.y;
    EXPECT_EQ(s.cell(e.x, e.y).attr, e.attr) << e.x << "," << e.y;
  }
  EXPECT_EQ(s.cursor_x(), 1);  // frames do not move the cursor
  EXPECT_EQ(s.cursor_y(), 1);
}

TEST(AssistantUi, OneRowAndTwoColumnBoxes) {
  std::string out;
  host::Console c(&out, -1, false);
  draw_box(c, 24, 4, 24, 78, host::kBlack, host::kBlack, host::kBlack, host::kBlack);
  const host::Screen& s = c.screen();
  EXPECT_EQ(s.cell(4, 24).ch, 0xC8);  // only the bottom line shows
  EXPECT_EQ(s.cell(78, 24).ch, 0xBC);
  EXPECT_EQ(s.cell(30, 24).attr, 0x00);
  EXPECT_EQ(s.cell(4, 23).ch, ' ');
  draw_box(c, 7, 77, 10, 78, host::kBlack, host::kBlack, host::kBlack, host::kBlack);
  EXPECT_EQ(s.row_text(7, 77, 78), "\xC9\xBB");
  EXPECT_EQ(s.row_text(8, 77, 78), "\xBA\xBA");  // no inside
  EXPECT_EQ(s.row_text(10, 77, 78), "\xC8\xBC");
  c.flush();
  EXPECT_EQ(out, "");  // frames are left out of plain output
}

TEST(AssistantUi, RandomBrightStaysInNineToFourteen) {
  bool seen[16] = {};
  for (int i = 0; i < 600; ++i) {
    uint8_t v = random_bright();
    ASSERT_GE(v, 9);
    ASSERT_LE(v, 14);
    seen[v] = true;
  }
  for (int v = 9; v <= 14; ++v) EXPECT_TRUE(seen[v]) << v;
}

TEST(AssistantUi, PauseScale) {
  EXPECT_EQ(pause_scale(nullptr), 1.0);
  EXPECT_EQ(pause_scale(""), 1.0);
  EXPECT_EQ(pause_scale("0"), 0.0);
  EXPECT_EQ(pause_scale("0.25"), 0.25);
  EXPECT_EQ(pause_scale("fast"), 1.0);
  EXPECT_EQ(pause_scale("-1"), 1.0);
  EXPECT_EQ(pause_scale("2x"), 1.0);
}

}  // namespace
}  // namespace vok::term
