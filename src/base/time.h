#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// A point in time with the UTC offset it is shown in (like a Go time.Time
// with a fixed zone). The default value is the zero time, year 1.
struct Time {
  int64_t unixSec = 0;
  int32_t nsec = 0;
  int32_t offsetSec = 0;  // east of UTC
  bool zero = true;

  static Time now();  // local time with the local offset
  bool isZero() const { return zero; }
  bool operator==(const Time&) const = default;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for
// a zero offset; the zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(const Time& t);
// Parses RFC 3339 (fraction optional), keeping the written offset.
Result<Time> parseRFC3339(std::string_view s);
// "2006/01/02 15:04:05" in local time (the log prefix, without the space).
std::string formatLogTimestamp(const Time& t);
// strftime-style formatting of the time in its own offset.
std::string formatTime(const Time& t, const char* strftimeFormat);
// The same instant shown in the machine's local offset.
Time toLocal(const Time& t);

}  // namespace fenno
