// The renewal timer's schedule: the interval after a success, a doubling
// backoff after failures that never waits longer than the interval.
#include <gtest/gtest.h>

#include "shell/relay.h"

namespace fenno {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RelayRefresh, BackoffDoublesUpToTheInterval) {
  const RefreshSchedule defaults;
  EXPECT_EQ(defaults.interval, std::chrono::minutes(5));
  const struct {
    int failures;
    milliseconds delay;
  } cases[] = {
      {0, std::chrono::minutes(5)},
      {1, seconds(5)},
      {2, seconds(10)},
      {3, seconds(20)},
      {6, seconds(160)},
      {7, seconds(300)},
      {100, seconds(300)},
  };
  for (const auto& c : cases) EXPECT_EQ(refreshDelay(defaults, c.failures), c.delay) << c.failures;
  const RefreshSchedule tiny{milliseconds(100), milliseconds(30)};
  EXPECT_EQ(refreshDelay(tiny, 1), milliseconds(30));
  EXPECT_EQ(refreshDelay(tiny, 2), milliseconds(60));
  EXPECT_EQ(refreshDelay(tiny, 3), milliseconds(100));
}

}  // namespace
}  // namespace fenno
