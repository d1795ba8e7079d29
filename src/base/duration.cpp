/*
 * Parses durations written as an optional sign and one or more number-and-unit pairs, and returns
 * whole nanoseconds or an error that quotes the input. Pairs are summed in a loop, so units may
 * come in any order or repeat: "1h30m" gives 3600 s + 1800 s = 5400 s.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace fenno {

namespace {

// Returns 0 for an unknown unit, which the caller turns into an error.
int64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;  // µ (micro sign, Greek mu)
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60LL * 1000000000;
  if (unit == "h") return 3600LL * 1000000000;
  return 0;
}

constexpr const char* units = "ns, us, ms, s, m or h";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig = quote(text);
  auto invalid = [&] {
    return makeError(orig + " is not a duration (a number and a unit, such as 500ms, 60s or 1m)");
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign; "5" is an error.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds as a long double keeps fractions such as "1.5h" exact
  // enough; the range check below rejects overflow.
  long double total = 0;
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return invalid();
    std::size_t i = 0;
    std::string number;
    bool digits = false;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) {
      if (isDigit(s[i])) digits = true;
      number += s[i++];
    }
    // Needs a digit and at most one point: ".5s" is 500000000 ns, while "." and "1.2.3s" are
    // refused. Without the digit check, stold would throw on a lone point.
    if (!digits || number.find('.') != number.rfind('.')) return invalid();
    // The unit runs up to the next digit or point, so a space becomes part of it: "1 s" fails as
    // an unknown unit.
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return makeError(orig + " has no unit (" + units + ")");
    int64_t scale = unitNanos(unit);
    if (scale == 0) return makeError(orig + ": unknown unit " + quote(unit) + " (" + units + ")");
    total += std::stold(number) * static_cast<long double>(scale);
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max()))
      return makeError(orig + " is longer than the longest duration (about 292 years)");
    s.remove_prefix(u);
  }
  // Drops any fraction of a nanosecond: "1.5ns" gives 1. The sign applies to the whole sum, so
  // "-1h30m" is minus 90 minutes.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace fenno
