/*
 * Checks scanInteger against a table of texts covering base prefixes, signs, digit separators,
 * trailing text and overflow.
 */
#include <gtest/gtest.h>

#include "agent/commands.h"

namespace fenno {
namespace {

// "08" gives 0: the leading zero selects octal, where 8 is no digit, so the scan ends there as it
// does at the "a" of "12abc".
TEST(ScanInteger, ReadsLikeAGeneralIntegerScan) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"180", true, 180},   {"0x1F", true, 31},  {"0X1f", true, 31}, {"0o17", true, 15},
      {"0b101", true, 5},   {"017", true, 15},   {"12abc", true, 12}, {"+7", true, 7},
      {"-3", true, -3},     {"0", true, 0},      {"08", true, 0},     {"1_000", true, 1000},
      {"abc", false, 0},    {"", false, 0},      {"0x", false, 0},    {"1_", false, 0},
      {"1__0", false, 0},   {"-", false, 0},     {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t got = -999;
    EXPECT_EQ(scanInteger(c.in, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace fenno
