/*
 * Checks the text that workflowRun::duration() makes from a run's Created and Updated times, row
 * by row, with a fresh run for each pair.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "forgejo/runs.h"

namespace fenno {
namespace {

// The offset only changes how the instant is written, not which instant it is; zero is cleared so
// that the result counts as a set time.
Time runTimeAt(int64_t sec, int32_t nsec = 0, int32_t offset = 0) {
  Time t;
  t.unixSec = sec;
  t.nsec = nsec;
  t.offsetSec = offset;
  t.zero = false;
  return t;
}

TEST(ForgejoRunDuration, Text) {
  const int64_t base = 1700000000;
  struct Case {
    Time created, updated;
    const char* text;
  };
  // Rounding comes before the split into units: 59.6 s becomes 60 s and prints as 1m00s. The sign
  // is judged after rounding too, so -0.3 s gives 0s while -0.5 s becomes -1 s and gives "-".
  // Hours are not folded into days.
  const Case cases[] = {
      {runTimeAt(base), runTimeAt(base + 3725), "1h02m05s"},
      {runTimeAt(base), runTimeAt(base + 65), "1m05s"},
      {runTimeAt(base), runTimeAt(base + 59, 600000000), "1m00s"},
      {runTimeAt(base), runTimeAt(base, 400000000), "0s"},
      {runTimeAt(base), runTimeAt(base, 500000000), "1s"},  // halves away from zero
      {runTimeAt(base), runTimeAt(base + 59), "59s"},
      {runTimeAt(base), runTimeAt(base + 3600), "1h00m00s"},
      {runTimeAt(base), runTimeAt(base + 30 * 3600 + 61), "30h01m01s"},
      // The same instant written in another offset is no time at all.
      {runTimeAt(base, 0, 3600), runTimeAt(base, 0, -7200), "-"},
      {runTimeAt(base), runTimeAt(base), "-"},
      {runTimeAt(base), Time{}, "-"},
      {Time{}, runTimeAt(base), "-"},
      {runTimeAt(base + 10), runTimeAt(base), "-"},
      // A hair negative rounds to zero, which is not negative.
      {runTimeAt(base, 300000000), runTimeAt(base), "0s"},
      {runTimeAt(base, 500000000), runTimeAt(base), "-"},
  };
  for (const auto& c : cases) {
    workflowRun r;
    r.Created = c.created;
    r.Updated = c.updated;
    EXPECT_EQ(r.duration(), c.text) << formatRFC3339Nano(c.created) << " .. " << formatRFC3339Nano(c.updated);
  }
}

}  // namespace
}  // namespace fenno
