#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tester/workspace.h"

namespace vok {
namespace {

TEST(TempDrives, DriveNumbers) {
  struct Case {
    const char* setting;
    int number;
  } cases[] = {{"C", 3},  {"D", 4},  {"J", 10}, {"B", 0}, {"K", 0},        {"c", 0},
               {" C", 0}, {"C ", 0}, {"CD", 0}, {"", 0},  {"FIRSTTEMP", 0}};
  for (const Case& c : cases) EXPECT_EQ(temp_drive_number(c.setting), c.number) << c.setting;
}

TEST(TempDrives, CandidateChoice) {
  struct Case {
    const char *first, *second, *third;
    std::vector<int64_t> free;  // by drive: C, D, E
    int chosen;
    std::vector<int> asked;
  } cases[] = {
      {"C", "D", "E", {2001, 0, 0}, 0, {3}},
      {"C", "D", "E", {2000, 2001, 0}, 1, {3, 4}},  // exactly twice is not enough
      {"C", "D", "E", {0, 0, 2001}, 2, {3, 4, 5}},
      {"C", "D", "E", {0, 0, 0}, -1, {3, 4, 5}},
      {"C", "C", "D", {0, 5000, 0}, 2, {3, 4}},                 // SECTEMP skipped
      {"C", "D", "C", {0, 0, 0}, -1, {3, 4, 3}},                // C asked twice
      {"C", "SECTEMP", "THIRDTEMP", {0, 5000, 5000}, -1, {3}},  // only C asked
      {"C", "", "K", {0, 5000, 5000}, -1, {3}},
      {"D", "c", "E", {5000, 0, 5000}, 2, {4, 5}},    // "c" is no drive
      {"C", "D", "E", {-1, -1, 2001}, 2, {3, 4, 5}},  // missing drives
      {"K", "D", "E", {0, 5000, 0}, 1, {4}},          // no FIRSTTEMP drive
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    int got = pick_candidate(c.first, c.second, c.third, 2000, [&](int n) {
      asked.push_back(n);
      return n >= 3 && n <= 5 ? c.free[n - 3] : int64_t{-1};
    });
    EXPECT_EQ(got, c.chosen) << c.first << c.second << c.third;
    EXPECT_EQ(asked, c.asked) << c.first << c.second << c.third;
  }
  // Twice a 1.5 GB upload does not wrap in 64 bits.
  const int64_t big = 1'500'000'000;
  EXPECT_EQ(pick_candidate("C", "", "", 2 * big, [](int) { return int64_t{3'000'000'001}; }), 0);
  EXPECT_EQ(pick_candidate("C", "", "", 2 * big, [](int) { return int64_t{3'000'000'000}; }), -1);
}

}  // namespace
}  // namespace vok
