/*
 * Checks the helpers behind the Forgejo requests: building API URLs and POST requests, reading the
 * timeout setting and decimal arguments, printing dates and finding a task's log file. The tests
 * share no state and start no server; each one compares returned values or exact error messages
 * with fixed ones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/time.h"
#include "forgejo/ci_logs.h"
#include "forgejo/dates.h"
#include "forgejo/input.h"
#include "forgejo/request.h"

namespace fenno {
namespace {

// forgejoAPIURL takes a bare host and appends the path as it stands, so //x keeps both slashes.
// joinAPIURL takes a base with its scheme, drops the slashes at its end and adds one before a path
// that lacks it.
TEST(ForgejoRequest, URLJoining) {
  EXPECT_EQ(forgejoAPIURL("h:3000", "/repos/o/n/issues/1"), "https://h:3000/api/v1/repos/o/n/issues/1");
  EXPECT_EQ(forgejoAPIURL("h", "//x"), "https://h/api/v1//x");
  EXPECT_EQ(joinAPIURL("https://h///", "/repos/o/n/pulls"), "https://h/api/v1/repos/o/n/pulls");
  EXPECT_EQ(joinAPIURL("https://h", "repos"), "https://h/api/v1/repos");
}

// 15000 is both the default and the ceiling: 1500 is taken, 15001 comes down to 15000. Zero,
// negative numbers, text with blanks or a unit, and numbers too large to hold fall back to 15000
// as well.
TEST(ForgejoRequest, ToolTimeoutSettingMayOnlyLowerTheLimit) {
  const std::pair<std::string, long long> cases[] = {
      {"", 15000},  {"1500", 1500}, {"1", 1},      {"15000", 15000}, {"15001", 15000},
      {"0", 15000}, {"-5", 15000},  {"2s", 15000}, {" 100", 15000},  {"99999999999999999999", 15000},
  };
  for (const auto& [setting, want] : cases) {
    EXPECT_EQ(forgejoToolTimeout(setting).count(), want) << "setting " << setting;
  }
}

TEST(ForgejoRequest, PostRequestHeadersAndURLErrors) {
  auto req = newPostRequest("https://h/api/v1/x", "tok", "{}");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->body, "{}");
  const HttpHeaders want = {
      {"Authorization", "token tok"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
  EXPECT_EQ(req->headers, want);

  struct Case {
    std::string url;
    std::string message;  // empty: parses
  };
  // A bad escape such as %zz is refused in the path and in the fragment but accepted in the query.
  // Messages quote the URL with its control characters escaped, so the message itself stays on one
  // line.
  const Case cases[] = {
      {"https://h:8443/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches", ""},
      {"https://[::1]:8443/api/v1/x?q=%zz", ""},
      {"https://h/api/v1/a%zzb",
       "the URL \"https://h/api/v1/a%zzb\" is not valid: \"%zz\" is not a valid %-escape"},
      {"https://h/api/v1/a%2",
       "the URL \"https://h/api/v1/a%2\" is not valid: \"%2\" is not a valid %-escape"},
      {"https://h/x\ny", "the URL \"https://h/x\\ny\" is not valid: it holds a control character"},
      {"https://h h/x", "the URL \"https://h h/x\" is not valid: the host name holds the character \" \""},
      {"https://h:x/x", "the URL \"https://h:x/x\" is not valid: the port \":x\" is not a number"},
      {"https://h/x#%zz", "the URL \"https://h/x#%zz\" is not valid: \"%zz\" is not a valid %-escape"},
  };
  for (const auto& c : cases) {
    auto r = newPostRequest(c.url, "t", "{}");
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ForgejoRequest, DecimalArguments) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The whole text must be an optional sign and decimal digits. Leading zeros don't mean octal,
  // and one past INT64_MAX gives no value instead of being clamped.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.text), c.value) << c.text;
}

TEST(ForgejoRequest, DatesKeepTheServerOffset) {
  // 2024-03-09T01:30:00+02:00 is the 8th in UTC.
  auto t = parseRFC3339("2024-03-09T01:30:00+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(formatDay(*t), "2024-03-09");
  EXPECT_EQ(formatDayMinute(*t), "2024-03-09 01:30");
  // The fraction is cut, not rounded: rounding up would print 2024-01-01 00:00.
  auto west = parseRFC3339("2023-12-31T23:59:59.999-11:30");
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(formatDayMinute(*west), "2023-12-31 23:59");
  // Unix seconds are negative before 1970, so the split into minutes must round down; rounding
  // toward zero would print 20:18.
  auto old = parseRFC3339("1969-07-20T20:17:40Z");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(formatDayMinute(*old), "1969-07-20 20:17");
  EXPECT_EQ(formatDayMinute(Time{}), "0001-01-01 00:00");
}

TEST(ForgejoRequest, TaskLogPath) {
  // The folder is the task ID modulo 256 as two lower-case hex digits: 1326 = 5 * 256 + 46, and 46
  // is 2e. So 256 lands in 00, and 5 keeps its leading zero.
  EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "pelmark/fenno", 1326),
            "/data/gitea/actions_log/pelmark/fenno/2e/1326.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 5), "/p/o/n/05/5.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 256), "/p/o/n/00/256.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 255), "/p/o/n/ff/255.log.zst");
}

}  // namespace
}  // namespace fenno
