/*
 * Converts between instants, calendar fields and text, with its own calendar arithmetic so that
 * years far from 1970 and negative seconds work. Times built from the clock, from Unix values or
 * by parsing pass through makeTime, which normalizes nanoseconds and recognizes the zero time.
 * Formatting goes the other way: instantSec gives the true instant, the offset is added, and
 * civilFromSeconds splits the sum into fields. The C library supplies the clock, the machine's
 * zone and strftime.
 */
#include "base/time.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace fenno {

namespace {

// Seconds from the Unix epoch back to 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeUnixSec = -62135596800;
// Only quoted in error messages; parseRFC3339 has its steps written out and doesn't read this
// layout.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// C++ division rounds toward zero, which would put times before 1970 in the wrong day. Here -1 /
// 86400 gives -1, so one second before the epoch belongs to day -1.
int64_t timeFloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = timeFloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day within the March-based year. The 153 is the length of five months from March on; April 1
  // gives (153 * 1 + 2) / 5 = 31, the days of March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 shifts day 0 from 0000-03-01 to the epoch. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, which sum to 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Calendar fields of a second count that already includes the display offset. Month and day start
// at 1, while weekday and yearDay are counted as struct tm counts them.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  int yearDay;  // 0-based
};

CivilTime civilFromSeconds(int64_t sec) {
  const int64_t days = timeFloorDiv(sec, 86400);
  // Floor division keeps this in 0..86399 for negative times too.
  const int64_t secOfDay = sec - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = timeFloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day: 146096 becomes 145999 and yields year 399, where it would otherwise yield 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11; below, 10 and 11 turn into January and February, which also
  // move the year on by one.
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  // Day 0 gives 4, and the floor keeps earlier days in 0..6: day -1 gives 3, a Wednesday.
  c.weekday = static_cast<int>(days + 4 - timeFloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  c.yearDay = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  return c;
}

// A zero time stores unixSec as 0, which read directly would mean 1970. Code that needs the
// instant must come through here.
int64_t instantSec(const Time& t) { return t.zero ? kZeroTimeUnixSec : t.unixSec; }

// The offset in force at that instant, so daylight saving is taken into account; UTC when the
// lookup fails.
int32_t localOffsetAt(int64_t sec) {
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Go writes years with at least four digits.
std::string yearText(int64_t year) {
  // The sign is written apart because it would count toward the width: year -5 is "-0005", not
  // "-005".
  return year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
}

// Carries whole seconds out of nsec, leaving it in 0..999999999. With nsec = -1, sec drops by one
// and nsec becomes 999999999.
Time makeTime(int64_t sec, int64_t nsec, int32_t offsetSec) {
  sec += timeFloorDiv(nsec, 1000000000);
  nsec -= timeFloorDiv(nsec, 1000000000) * 1000000000;
  // The first instant of year 1 has one form only, the zero one, or the memberwise operator==
  // would see two different values for it.
  if (sec == kZeroTimeUnixSec && nsec == 0) return Time{0, 0, offsetSec, true};
  return Time{sec, static_cast<int32_t>(nsec), offsetSec, false};
}

bool timeDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's time-package quoting of values in parse errors.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // give a wrong index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// value is the whole input, rest the part where reading stopped, and elem the piece of the layout
// expected there.
Error timeCannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return makeError("parsing time " + timeQuote(value) + " as " + timeQuote(kRFC3339Layout) +
                   ": cannot parse " + timeQuote(rest) + " as " + timeQuote(elem));
}

Error timeOutOfRange(std::string_view value, std::string_view what) {
  return makeError("parsing time " + timeQuote(value) + ": " + std::string(what) + " out of range");
}

// month must already be in 1..12, since it indexes the table. 2000 is a leap year, 1900 is not.
int civilDaysInMonth(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is looked up for the same second that is stored, so the two agree even around a
  // zone change.
  return makeTime(ts.tv_sec, ts.tv_nsec, localOffsetAt(ts.tv_sec));
}

Time Time::fromUnix(int64_t sec, int64_t nsec) { return makeTime(sec, nsec, 0); }

Time Time::fromUnixMilli(int64_t ms) {
  // Splitting off the seconds first keeps the multiplication small. For -1 ms this is second -1
  // with 999000000 ns.
  return makeTime(timeFloorDiv(ms, 1000), (ms - timeFloorDiv(ms, 1000) * 1000) * 1000000, 0);
}

Time toLocal(const Time& t) {
  Time local = t;
  local.offsetSec = localOffsetAt(instantSec(t));
  return local;
}

std::string formatRFC3339Nano(const Time& t) {
  const CivilTime c = civilFromSeconds(instantSec(t) + t.offsetSec);
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", yearText(c.year), c.month, c.day,
                                c.hour, c.minute, c.second);
  const int32_t nsec = t.zero ? 0 : t.nsec;
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    // nsec isn't 0 here, so a digit always remains: 1500000 is "001500000" and becomes "0015".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (t.offsetSec == 0) return out + "Z";
  // Shown to the minute, as Go does.
  int32_t zone = t.offsetSec / 60;
  out += zone < 0 ? '-' : '+';
  // The sign is already written, so it must go before the division: -19800 seconds is zone -330,
  // then 330, shown as "-05:30".
  if (zone < 0) zone = -zone;
  return out + fmt::format("{:02d}:{:02d}", zone / 60, zone % 60);
}

Result<Time> parseRFC3339(std::string_view value) {
  // The unread tail of value. The two lambdas shorten it only when they succeed, so after a
  // failure it still starts at the offending text.
  std::string_view rest = value;
  // Reads a two-digit field; `flexible` also takes one digit (Go's "15").
  const auto number = [&rest](int& out, bool flexible) {
    if (!timeDigitAt(rest, 0)) return false;
    std::size_t n = timeDigitAt(rest, 1) ? 2 : 1;
    if (n == 1 && !flexible) return false;
    out = n == 2 ? (rest[0] - '0') * 10 + (rest[1] - '0') : rest[0] - '0';
    rest.remove_prefix(n);
    return true;
  };
  const auto literal = [&rest](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  std::string_view hold = rest;
  if (rest.size() < 4 || !timeDigitAt(rest, 0) || !timeDigitAt(rest, 1) || !timeDigitAt(rest, 2) ||
      !timeDigitAt(rest, 3)) {
    return timeCannotParse(value, hold, "2006");
  }
  const int64_t year =
      (rest[0] - '0') * 1000 + (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  rest.remove_prefix(4);
  if (!literal('-')) return timeCannotParse(value, rest, "-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  hold = rest;
  if (!number(month, false)) return timeCannotParse(value, hold, "01");
  // Checked at once because civilDaysInMonth below relies on it.
  if (month < 1 || month > 12) return timeOutOfRange(value, "month");
  if (!literal('-')) return timeCannotParse(value, rest, "-");
  hold = rest;
  if (!number(day, false)) return timeCannotParse(value, hold, "02");
  if (!literal('T')) return timeCannotParse(value, rest, "T");
  hold = rest;
  if (!number(hour, true)) return timeCannotParse(value, hold, "15");
  if (hour >= 24) return timeOutOfRange(value, "hour");
  if (!literal(':')) return timeCannotParse(value, rest, ":");
  hold = rest;
  if (!number(minute, false)) return timeCannotParse(value, hold, "04");
  if (minute >= 60) return timeOutOfRange(value, "minute");
  if (!literal(':')) return timeCannotParse(value, rest, ":");
  hold = rest;
  if (!number(second, false)) return timeCannotParse(value, hold, "05");
  if (second >= 60) return timeOutOfRange(value, "second");

  int64_t nsec = 0;
  // A separator with no digit after it is left unread and then fails as a bad zone.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && timeDigitAt(rest, 1)) {
    // n ends up just past the last digit. Missing places count as zeros, so ".5" becomes
    // 500000000.
    std::size_t n = 1;
    while (timeDigitAt(rest, n)) ++n;
    // Nanoseconds: digits past the ninth are read and dropped.
    for (std::size_t i = 1; i <= 9; ++i) nsec = nsec * 10 + (i < n ? rest[i] - '0' : 0);
    rest.remove_prefix(n);
  }

  int32_t offset = 0;
  hold = rest;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    // The length test comes first, as it makes rest[3] readable.
    if (rest.size() < 6 || rest[3] != ':' || (rest[0] != '+' && rest[0] != '-')) {
      return timeCannotParse(value, hold, "Z07:00");
    }
    const char sign = rest[0];
    rest.remove_prefix(1);
    int offHour = 0, offMinute = 0;
    const bool ok = number(offHour, false) && literal(':') && number(offMinute, false);
    if (!ok) return timeCannotParse(value, hold, "Z07:00");
    // 24 hours and 60 minutes are still accepted, so the offset can reach 90000 seconds either
    // way.
    if (offHour > 24) return timeOutOfRange(value, "time zone offset hour");
    if (offMinute > 60) return timeOutOfRange(value, "time zone offset minute");
    offset = (offHour * 60 + offMinute) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!rest.empty())
    return makeError("parsing time " + timeQuote(value) + ": extra text: " + timeQuote(rest));
  // The day needs both month and year. It is tested after everything is read, so a syntax error
  // further on is reported first.
  if (day < 1 || day > civilDaysInMonth(month, year)) return timeOutOfRange(value, "day");

  const int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are the written local clock; subtracting the offset gives the instant: 12:00 at
  // +02:00 is 10:00 UTC.
  return makeTime(local - offset, nsec, offset);
}

std::string formatLogTimestamp(const Time& t) {
  const Time local = toLocal(t);
  const CivilTime c = civilFromSeconds(instantSec(local) + local.offsetSec);
  return fmt::format("{}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", yearText(c.year), c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string formatTime(const Time& t, const char* strftimeFormat) {
  const int64_t sec = instantSec(t);
  const CivilTime c = civilFromSeconds(sec + t.offsetSec);
  const std::string year = yearText(c.year);

  // strftime writes year 1 as "1" and %s in the machine's zone: fill in
  // those conversions first. The trailing space keeps an empty result apart
  // from a short buffer.
  std::string format;
  for (const char* p = strftimeFormat; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] != '\0') {
      // Takes the letter together with its '%', so in "%%Y" the pair "%%" is passed on and the Y
      // stays plain text.
      const char conv = *++p;
      if (conv == 'Y') {
        format += year;
      } else if (conv == 'F') {
        format += year + "-%m-%d";
      } else if (conv == 's') {
        // %s is the instant itself, without the display offset.
        format += std::to_string(sec);
      } else {
        format += '%';
        format += conv;
      }
    } else {
      format += *p;
    }
  }
  format += ' ';

  struct tm tm {};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.weekday;
  tm.tm_yday = c.yearDay;
  tm.tm_gmtoff = t.offsetSec;

  std::string zone;
  const time_t tt = static_cast<time_t>(sec);
  struct tm localTm {};
  // The machine's zone name is used only if its offset at this very instant equals t's. Otherwise
  // the name is built from the offset: 19800 gives "+0530".
  if (t.offsetSec == 0) {
    zone = "UTC";
  } else if (localtime_r(&tt, &localTm) != nullptr && localTm.tm_gmtoff == t.offsetSec && localTm.tm_zone) {
    zone = localTm.tm_zone;
  } else {
    const int32_t minutes = (t.offsetSec < 0 ? -t.offsetSec : t.offsetSec) / 60;
    zone = fmt::format("{}{:02d}{:02d}", t.offsetSec < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  // tm_zone only points at the text, so zone must stay alive and unchanged until strftime is done.
  tm.tm_zone = zone.c_str();

  std::vector<char> buf(64 + format.size() * 4);
  for (;;) {
    const std::size_t n = strftime(buf.data(), buf.size(), format.c_str(), &tm);
    // strftime returns 0 when the buffer is too small. The added space makes every real result at
    // least 1 long, and n - 1 drops it again.
    if (n > 0) return std::string(buf.data(), n - 1);
    // Ends the doubling once a buffer above 1 MiB has failed too; the caller then gets an empty
    // string.
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace fenno
