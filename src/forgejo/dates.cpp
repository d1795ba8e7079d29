/*
 * Formats timestamps as a day or as day and minute, both from one conversion that shifts the
 * seconds by the timestamp's own offset and works out the calendar date arithmetically, without
 * the system's time zone data.
 */
#include "forgejo/dates.h"

#include <fmt/format.h>
#include <cstdint>

namespace fenno {

namespace {

struct civilTime {
  int64_t year = 1;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0;
};

// Wall clock of `t` in its own offset; the zero time is 0001-01-01 00:00.
civilTime civilFromTime(const Time& t) {
  if (t.isZero()) return {};
  const int64_t local = t.unixSec + t.offsetSec;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 second gives day 0
  // and -1, which becomes day -1 and 86399, or 1969-12-31 23:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
  const int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day last; January and February
  // therefore get one year added below. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence 1
  // January 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  civilTime c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  return c;
}

}  // namespace

std::string formatDay(const Time& t) {
  const auto c = civilFromTime(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string formatDayMinute(const Time& t) {
  const auto c = civilFromTime(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace fenno
