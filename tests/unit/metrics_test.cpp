// The text exposition: exact lines for each kind of family, and escapes.
#include <gtest/gtest.h>

#include "base/metrics.h"
#include "support/promtool.h"

namespace fenno {
namespace {

TEST(Metrics, RendersEachKindInOrder) {
  Metrics m;
  // Label values named here are shown from the start: "queued" is never incremented, yet renders
  // as 0. Families render in the order they are registered.
  auto& requests = m.counter("fenno_requests_total", "Requests by outcome", "outcome", {"assigned", "queued"});
  // The help text holds a newline and a backslash, both of which must come out escaped. An empty
  // label name gives a sample without braces.
  m.gauge("fenno_queue_length", "Requests waiting\nfor a slot \\ now", "", [] {
    return Metrics::GaugeSamples{{"", 2}};
  });
  auto& took = m.histogram("fenno_decision_seconds", "Time to decide", {0.01, 0.1, 1});
  // Values come from the callback, but the family is still typed as a counter. In a label value
  // the quote is escaped as well.
  m.counterRead("fenno_dropped_total", "Dropped", "why", [] {
    return Metrics::GaugeSamples{{"a \"quoted\"\nline\\", 4}};
  });
  requests.inc("assigned");
  requests.inc("assigned");
  // A value not named at registration is added on first use, after the named ones.
  requests.inc("refused", 3);
  // Buckets are cumulative: 0.005 counts from le="0.01" up, 0.1 from le="0.1" up, and 5 only in
  // +Inf, giving 1, 2, 2, 3 and a sum of 5.105.
  took.observe(0.005);
  took.observe(0.1);  // a bound is inclusive
  took.observe(5);

  const std::string text = m.render();
  EXPECT_EQ(text,
            "# HELP fenno_requests_total Requests by outcome\n"
            "# TYPE fenno_requests_total counter\n"
            "fenno_requests_total{outcome=\"assigned\"} 2\n"
            "fenno_requests_total{outcome=\"queued\"} 0\n"
            "fenno_requests_total{outcome=\"refused\"} 3\n"
            "# HELP fenno_queue_length Requests waiting\\nfor a slot \\\\ now\n"
            "# TYPE fenno_queue_length gauge\n"
            "fenno_queue_length 2\n"
            "# HELP fenno_decision_seconds Time to decide\n"
            "# TYPE fenno_decision_seconds histogram\n"
            "fenno_decision_seconds_bucket{le=\"0.01\"} 1\n"
            "fenno_decision_seconds_bucket{le=\"0.1\"} 2\n"
            "fenno_decision_seconds_bucket{le=\"1\"} 2\n"
            "fenno_decision_seconds_bucket{le=\"+Inf\"} 3\n"
            "fenno_decision_seconds_sum 5.105\n"
            "fenno_decision_seconds_count 3\n"
            "# HELP fenno_dropped_total Dropped\n"
            "# TYPE fenno_dropped_total counter\n"
            "fenno_dropped_total{why=\"a \\\"quoted\\\"\\nline\\\\\"} 4\n");
  // Has promtool check the same text, independently of the expected string above.
  test::RunResult check = test::promtoolCheckMetrics(text);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST(Metrics, UnlabelledCounterStartsAtZero) {
  Metrics m;
  m.counter("fenno_x_total", "X");
  EXPECT_EQ(m.render(), "# HELP fenno_x_total X\n# TYPE fenno_x_total counter\nfenno_x_total 0\n");
}

}  // namespace
}  // namespace fenno
