/*
 * Feeds parseDuration two tables: texts it must accept, each with its exact count of nanoseconds,
 * and texts it must refuse, each with its exact error message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"

namespace fenno {
namespace {

TEST(Duration, ParsesAsGoDoes) {
  using std::chrono::nanoseconds;
  // Fractions and joined parts come out exact: 1.5h is 1.5 * 3600 s = 5,400 s, and 1m30s is 60 s +
  // 30 s = 90 s. Zero needs no unit, with or without a sign.
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"0", 0},
      {"60s", 60'000'000'000},
      {"1m", 60'000'000'000},
      {"500ms", 500'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"250us", 250'000},
      {"250\xc2\xb5s", 250'000},
      {"10ns", 10},
      {"-2s", -2'000'000'000},
      {"+0", 0},
      {".5s", 500'000'000},
  };
  for (const auto& [text, ns] : ok) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), ns) << text;
  }
  // A text with no number, one with no unit and one with an unknown unit each get their own
  // message. Blanks are not trimmed: in "1s " the unit read is "s ", space included.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "\"\" is not a duration (a number and a unit, such as 500ms, 60s or 1m)"},
      {"60", "\"60\" has no unit (ns, us, ms, s, m or h)"},
      {"5d", "\"5d\": unknown unit \"d\" (ns, us, ms, s, m or h)"},
      {"s", "\"s\" is not a duration (a number and a unit, such as 500ms, 60s or 1m)"},
      {"1..5s", "\"1..5s\" is not a duration (a number and a unit, such as 500ms, 60s or 1m)"},
      {"1s ", "\"1s \": unknown unit \"s \" (ns, us, ms, s, m or h)"},
      {"99999999999h", "\"99999999999h\" is longer than the longest duration (about 292 years)"},
  };
  for (const auto& [text, message] : bad) {
    auto d = parseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace fenno
