#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// A point in time with the UTC offset it is shown in (like a Go time.Time
// with a fixed zone). The default value is the zero time, year 1.
// A zero time keeps unixSec and nsec at 0 (its instant is
// 0001-01-01T00:00:00Z), so every zero time with the same offset compares
// equal to the others.
struct Time {
  int64_t unixSec = 0;
  int32_t nsec = 0;
  int32_t offsetSec = 0;  // east of UTC
  bool zero = true;

  static Time now();  // local time with the local offset
  // The instant `sec` seconds plus `nsec` nanoseconds after the Unix epoch,
  // shown in UTC (nsec may be negative or past a second).
  static Time fromUnix(int64_t sec, int64_t nsec = 0);
  static Time fromUnixMilli(int64_t ms);
  int64_t unixMilli() const { return unixSec * 1000 + nsec / 1000000; }
  bool isZero() const { return zero; }
  bool operator==(const Time&) const = default;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for
// a zero offset; the zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(const Time& t);
// Parses RFC 3339 (fraction optional), keeping the written offset. Errors
// are worded like Go's time.Parse ("parsing time \"x\" as \"2006-01-02T...").
Result<Time> parseRFC3339(std::string_view s);
// "2006/01/02 15:04:05" in local time (the log prefix, without the space).
std::string formatLogTimestamp(const Time& t);
// strftime-style formatting of the time in its own offset. %Y (also inside
// %F) always has at least four digits, as Go writes years; %z and %Z give the
// time's own offset and zone name ("UTC", the local zone's name when the
// offset is the local one, else "+hhmm").
std::string formatTime(const Time& t, const char* strftimeFormat);
// The same instant shown in the machine's local offset.
Time toLocal(const Time& t);

}  // namespace fenno
