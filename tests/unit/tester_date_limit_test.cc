#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tester/date_limit_rule.h"

namespace vok {
namespace {

using host::DosDate;

TEST(DateLimitParse, ByPosition) {
  struct Case {
    std::string text;
    DateLimitRule::Form form;
    int month, day, year, days;
  } cases[] = {
      {"D 01/15/1990", DateLimitRule::kDate, 1, 15, 1990, 0},
      {"Dx01x15x1990", DateLimitRule::kDate, 1, 15, 1990, 0},  // separators are anything
      {"D-12-31-2000xyz", DateLimitRule::kDate, 12, 31, 2000, 0},
      {"D 1/15/1990", DateLimitRule::kDate, 0, 0, 990, 0},   // "1/" and "5/" do not read
      {"D  1  5  990", DateLimitRule::kDate, 1, 5, 990, 0},  // leading blanks are skipped
      {"D 01/15/19", DateLimitRule::kDate, 1, 15, 19, 0},    // short text: what is there
      {"D 01", DateLimitRule::kDate, 1, 0, 0, 0},
      {"A 30", DateLimitRule::kAge, 0, 0, 0, 30},
      {"A:365", DateLimitRule::kAge, 0, 0, 0, 365},
      {"A 30 ", DateLimitRule::kAge, 0, 0, 0, 0},    // trailing blank: not a number
      {"A 99999", DateLimitRule::kAge, 0, 0, 0, 0},  // beyond 16 bits
      {"A -5", DateLimitRule::kAge, 0, 0, 0, -5},
      {"AB", DateLimitRule::kAge, 0, 0, 0, 0},
      {"d 01/15/1990", DateLimitRule::kNone, 0, 0, 0, 0},  // capitals only
      {"a 30", DateLimitRule::kNone, 0, 0, 0, 0},
      {" A 30", DateLimitRule::kNone, 0, 0, 0, 0},
      {"", DateLimitRule::kNone, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DateLimitRule r = parse_date_limit(c.text);
    EXPECT_EQ(r.form, c.form) << c.text;
    EXPECT_EQ(r.month, c.month) << c.text;
    EXPECT_EQ(r.day, c.day) << c.text;
    EXPECT_EQ(r.year, c.year) << c.text;
    EXPECT_EQ(r.days, c.days) << c.text;
  }
}

TEST(DateLimitRecent, DateForm) {
  const DateLimitRule r = parse_date_limit("D 01/15/1990");
  const DosDate today{2026, 1, 15};
  struct Case {
    DosDate entry;
    bool want;
  } cases[] = {
      {{1990, 1, 15}, true},  // on the limit
      {{1990, 1, 14}, false}, {{1989, 12, 31}, false},
      {{1990, 2, 1}, true},   {{1991, 1, 1}, true},  // a later year, whatever month and day
      {{1990, 1, 31}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recent_enough(r, c.entry, today), c.want)
        << c.entry.year << "-" << c.entry.month << "-" << c.entry.day;
  // Against any limit in 1990, 1991-01-01 passes.
  EXPECT_TRUE(recent_enough(parse_date_limit("D 12/31/1990"), {1991, 1, 1}, today));
  // An unreadable year lets everything pass.
  EXPECT_TRUE(recent_enough(parse_date_limit("D 01/15/19x0"), {1980, 1, 1}, today));
}

TEST(DateLimitRecent, AgeFormByRoughCount) {
  const DateLimitRule r = parse_date_limit("A 30");
  const DosDate today{1994, 3, 31};
  EXPECT_EQ(rough_day_number(today), 365 * 14 + 90 + 31);
  EXPECT_TRUE(recent_enough(r, {1994, 3, 1}, today));    // 30 days
  EXPECT_FALSE(recent_enough(r, {1994, 2, 28}, today));  // 33 by the rough count
  EXPECT_TRUE(recent_enough(r, {1995, 1, 1}, today));    // in the future
  // An unreadable number accepts only today and later.
  const DateLimitRule zero = parse_date_limit("A x");
  EXPECT_TRUE(recent_enough(zero, today, today));
  EXPECT_FALSE(recent_enough(zero, {1994, 3, 30}, today));
  // No 16-bit wrap late in the DOS range: a 1980 entry is old in 2107.
  EXPECT_FALSE(recent_enough(parse_date_limit("A 30000"), {1980, 1, 1}, {2107, 12, 31}));
}

TEST(DateLimitRecent, OtherFormsPassNothing) {
  for (const char* text : {"X 01/15/1990", "d 01/15/1990", "a 30", "   "})
    EXPECT_FALSE(recent_enough(parse_date_limit(text), {2107, 12, 31}, {1980, 1, 1})) << text;
}

TEST(DateLimitFuzz, RandomInputs) {
  std::mt19937 rng(1990);
  const char alphabet[] = {'D', 'A', ' ', '/', '-', '+', '0', '1', '9', 'x', '\0', '\xf9'};
  for (int round = 0; round < 5000; ++round) {
    std::string s(rng() % 45, ' ');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    DateLimitRule r = parse_date_limit(s);
    DosDate entry{1980 + static_cast<int>(rng() % 128), 1 + static_cast<int>(rng() % 12),
                  1 + static_cast<int>(rng() % 31)};
    DosDate today{1980 + static_cast<int>(rng() % 128), 1 + static_cast<int>(rng() % 12),
                  1 + static_cast<int>(rng() % 31)};
    recent_enough(r, entry, today);
    if (r.form == DateLimitRule::kNone) {
      EXPECT_FALSE(recent_enough(r, entry, today));
    }
  }
}

}  // namespace
}  // namespace vok
