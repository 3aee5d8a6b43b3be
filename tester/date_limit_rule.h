// DATELIMIT read by character position, and the test of one entry's date.
#pragma once
#include <cstdint>
#include <string_view>

#include "host/dos_fs.h"

namespace vok {

struct DateLimitRule {
  enum Form { kDate, kAge, kNone };  // kNone: no entry is ever recent enough
  Form form = kNone;
  int16_t month = 0, day = 0, year = 0;  // date form: positions 3-4, 6-7, 9-12
  int16_t days = 0;                      // age form: position 3 to the end
};

// "D" or "A" (capitals) at position 1 choose the form; the separators at
// positions 2, 5 and 8 may be anything. A number that does not read gives 0.
DateLimitRule parse_date_limit(std::string_view text);

// The rough day count: every year 365 days, every month 30.
int32_t rough_day_number(const host::DosDate& d);

// Whether an entry dated `entry` is recent enough, today being `today`. The
// age difference is taken in 32 bits: in 16 bits it would wrap for dates
// after 2069 and pass entries decades old.
bool recent_enough(const DateLimitRule& rule, const host::DosDate& entry,
                   const host::DosDate& today);

}  // namespace vok
