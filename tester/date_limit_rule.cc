#include "tester/date_limit_rule.h"

#include <string>

#include "tester/config.h"

namespace vok {

namespace {

// Pascal's Copy: characters from a 1-based position, cut at the end of the text.
std::string copy_at(std::string_view text, size_t position, size_t count) {
  if (position < 1 || position > text.size()) return {};
  return std::string(text.substr(position - 1, count));
}

}  // namespace

DateLimitRule parse_date_limit(std::string_view text) {
  DateLimitRule r;
  if (text.empty()) return r;
  if (text[0] == 'D') {
    r.form = DateLimitRule::kDate;
    r.month = pascal_val16(copy_at(text, 3, 2));
    r.day = pascal_val16(copy_at(text, 6, 2));
    r.year = pascal_val16(copy_at(text, 9, 4));
  } else if (text[0] == 'A') {
    r.form = DateLimitRule::kAge;
    r.days = pascal_val16(copy_at(text, 3, 255));
  }
  return r;
}

int32_t rough_day_number(const host::DosDate& d) {
  return 365 * (d.year - 1980) + 30 * d.month + d.day;
}

bool recent_enough(const DateLimitRule& rule, const host::DosDate& entry,
                   const host::DosDate& today) {
  switch (rule.form) {
    case DateLimitRule::kDate:
      if (entry.year != rule.year) return entry.year > rule.year;
      if (entry.month != rule.month) return entry.month > rule.month;
      return entry.day >= rule.day;
    case DateLimitRule::kAge:
      return rough_day_number(today) - rough_day_number(entry) <= rule.days;
    case DateLimitRule::kNone:
      break;
  }
  return false;
}

}  // namespace vok
