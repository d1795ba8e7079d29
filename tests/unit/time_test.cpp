/*
 * Checks that times are written and read as RFC 3339 text, with errors worded to a fixed pattern,
 * and that they convert to the machine's zone. A time carries seconds, nanoseconds and its own
 * offset, so one instant can be printed in several ways. Tests that depend on the local zone set
 * TZ for their own duration.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace fenno {

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes its zone data from TZ when tzset is called, both here and after
    // restoring.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string: in the first
  // case the destructor removes the variable.
  std::optional<std::string> old_;
};

TEST(TimeFormat, RFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped: 500000000 ns prints as ".5" and 120000000 as
  // ".12". The offset moves the printed clock and not the instant, so 10:00 UTC with 7200 seconds
  // reads 12:00+02:00. A default Time is the start of year 1, unlike fromUnix(0), which is 1970.
  // One millisecond before 1970 becomes second -1 plus 999 ms.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1714557600, 500000000), "2024-05-01T10:00:00.5Z"},
      {Time::fromUnix(1714557600, 123456789), "2024-05-01T10:00:00.123456789Z"},
      {Time::fromUnix(1714557600, 1), "2024-05-01T10:00:00.000000001Z"},
      {Time::fromUnix(1714557600, 120000000), "2024-05-01T10:00:00.12Z"},
      {Time{1714557600, 0, 7200, false}, "2024-05-01T12:00:00+02:00"},
      {Time{1714557600, 0, -(5 * 3600 + 30 * 60), false}, "2024-05-01T04:30:00-05:30"},
      {Time{0, 0, 3600, true}, "0001-01-01T01:00:00+01:00"},
      {Time::fromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::fromUnixMilli(-1), "1969-12-31T23:59:59.999Z"},
      {Time::fromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::fromUnix(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
}

TEST(TimeParse, RFC3339) {
  struct Case {
    const char* input;
    Time want;
    const char* formatted;  // when it differs from the input
  };
  // Thirteen fraction digits are cut to nine, the precision a Time can hold. An offset of +00:00
  // gives the same value as "Z" and is printed as "Z".
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time{}, nullptr},
      {"2024-05-01T10:00:00Z", Time::fromUnix(1714557600), nullptr},
      {"2024-05-01T12:00:00.5+02:00", Time{1714557600, 500000000, 7200, false}, nullptr},
      {"2024-05-01T04:30:00.000000001-05:30", Time{1714557600, 1, -19800, false}, nullptr},
      {"2024-05-01T10:00:00.1234567891234Z", Time::fromUnix(1714557600, 123456789),
       "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000Z", Time::fromUnix(1714557600), "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", Time::fromUnix(1714557600), "2024-05-01T10:00:00Z"},
      {"2024-02-29T00:00:00Z", Time::fromUnix(1709164800), nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRFC3339(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.want) << c.input;
    // Rows without their own text must come back exactly as they went in.
    EXPECT_EQ(formatRFC3339Nano(*parsed), c.formatted ? c.formatted : c.input);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());

  // The current time makes the same round trip with whatever nanoseconds and local offset it has.
  const Time now = Time::now();
  const auto back = parseRFC3339(formatRFC3339Nano(now));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
}

TEST(TimeParse, ErrorsWordedLikeGo) {
  // Two kinds of error are covered. Text that does not fit the layout is reported with the rest
  // that could not be read and the layout piece expected there: in "2024-5-01T10:00:00Z" reading
  // stops at "5-01T10:00:00Z", where "01" wants two digits. Fields that read well but are out of
  // range name the field instead, as with February 29 in 2023, which is not a leap year. Quotes
  // and invalid bytes appear escaped in the message.
  const std::pair<const char*, const char*> cases[] = {
      {"garbage",
       R"(parsing time "garbage" as "2006-01-02T15:04:05Z07:00": cannot parse "garbage" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2024-5-01T10:00:00Z",
       R"(parsing time "2024-5-01T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5-01T10:00:00Z" as "01")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:00:00Zjunk", R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"2023-02-29T10:00:00Z", R"(parsing time "2023-02-29T10:00:00Z": day out of range)"},
      {"2024-13-01T10:00:00Z", R"(parsing time "2024-13-01T10:00:00Z": month out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"\"2024\xff",
       R"(parsing time "\"2024\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\"2024\xff" as "2006")"},
  };
  for (const auto& [input, want] : cases) {
    const auto parsed = parseRFC3339(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error().message(), want);
  }
}

TEST(TimeLocal, UsesTheMachineOffset) {
  const ScopedTimeZone tz("XST-5:30");  // POSIX form: 5:30 east of UTC
  const Time utc = Time::fromUnix(1714557600, 250000000);
  const Time local = toLocal(utc);
  // Converting changes the offset and leaves the instant alone: 5:30 is 19800 seconds, which moves
  // 10:00 to 15:30.
  EXPECT_EQ(local.unixSec, utc.unixSec);
  EXPECT_EQ(local.offsetSec, 19800);
  EXPECT_EQ(formatRFC3339Nano(local), "2024-05-01T15:30:00.25+05:30");
  EXPECT_EQ(formatLogTimestamp(utc), "2024/05/01 15:30:00");
  // The log format uses the machine's zone whatever offset the time carries, so -02:00 gives the
  // same text as UTC.
  EXPECT_EQ(formatLogTimestamp(Time{1714557600, 0, -7200, false}), "2024/05/01 15:30:00");

  const Time now = Time::now();
  EXPECT_FALSE(now.isZero());
  EXPECT_EQ(now.offsetSec, 19800);
  // The two clocks are read one after the other, so a difference of up to 2 seconds is allowed.
  EXPECT_LE(std::llabs(now.unixSec - static_cast<int64_t>(std::time(nullptr))), 2);
}

TEST(TimeFormat, StrftimeInTheTimesOwnOffset) {
  const ScopedTimeZone tz("XST-5:30");
  const Time t{1714557600, 0, 7200, false};  // 2024-05-01 12:00 at +02:00
  EXPECT_EQ(formatTime(t, "%Y-%m-%d %H:%M"), "2024-05-01 12:00");
  // A fixed offset has no zone name, so %Z prints it as a number. May 1 is day 122 of a leap year:
  // 31 + 29 + 31 + 30 + 1.
  EXPECT_EQ(formatTime(t, "%F %T %z %Z %a %j"), "2024-05-01 12:00:00 +0200 +0200 Wed 122");
  EXPECT_EQ(formatTime(t, "%s"), "1714557600");
  EXPECT_EQ(formatTime(Time::fromUnix(1714557600), "%H:%M %Z"), "10:00 UTC");
  // After toLocal the time is in the machine's zone, so %Z can give its name, XST.
  EXPECT_EQ(formatTime(toLocal(t), "%H:%M %z %Z"), "15:30 +0530 XST");
  EXPECT_EQ(formatTime(Time{}, "%Y-%m-%d|%F"), "0001-01-01|0001-01-01");
  EXPECT_EQ(formatTime(t, "100%% %%Y"), "100% %Y");
  EXPECT_EQ(formatTime(t, ""), "");
  // Long results must come back whole, not cut off or empty.
  EXPECT_EQ(formatTime(t, std::string(5000, 'x').c_str()), std::string(5000, 'x'));
}

}  // namespace fenno
