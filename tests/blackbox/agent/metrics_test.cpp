// The listener's /metrics: what promtool accepts, and the counts it shows.
#include <gtest/gtest.h>
#include <signal.h>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/process_runner.h"
#include "support/promtool.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// Posts three messages, one of them a repeat, and checks that the counters add up: 3 received = 2
// pending + 1 duplicate. Then it drains the queue to tell the gauge from the counters.
TEST(ListenerMetrics, CountsNotificationsAndPassesPromtool) {
  FennoRunner runner;
  FakeHttpServer relay;
  // The listener registers when it starts and deregisters on SIGTERM, so the relay answers both
  // methods.
  relay.on("POST", "/register", FakeResponse::text(200, ""));
  relay.on("DELETE", "/register", FakeResponse::text(200, ""));
  auto p = runner.start({"agent", "wakeup", "--relay", relay.url(), "--port", "0", "--url",
                         "http://192.0.2.1:1/wakeup", "--all", "--slot", "fenno-slot-1", "--log-file", ""});
  const int port = p->announcedPort("wakeup listener ready on :", 10s);
  ASSERT_GT(port, 0) << p->err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpClient client{5s};
  const std::string dispatch =
      R"({"assignment":4,"event":"dispatch","intent":"fix","issue":12,"repo":"o/r","request":"901"})";
  ASSERT_TRUE(client.postJSON(base + "/wakeup", dispatch).ok());
  ASSERT_TRUE(client.postJSON(base + "/wakeup", dispatch).ok());  // redelivered: dropped
  ASSERT_TRUE(client.postJSON(base + "/wakeup", R"({"event":"broadcast"})").ok());

  auto resp = client.get(base + "/metrics");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = resp->body;
  // The repeat counts as received because the counter covers what arrived, not what was queued.
  EXPECT_EQ(metricValue(text, "fenno_listener_notifications_received_total{source=\"http\"}"), 3) << text;
  EXPECT_EQ(metricValue(text, "fenno_listener_notifications_received_total{source=\"matrix\"}"), 0);
  EXPECT_EQ(metricValue(text, "fenno_listener_pending_notifications"), 2);
  // A duplicate has a counter of its own and must not show up as a dropped notification.
  EXPECT_EQ(metricValue(text, "fenno_listener_notifications_dropped_total"), 0);
  EXPECT_EQ(metricValue(text, "fenno_listener_duplicates_dropped_total"), 1);
  EXPECT_EQ(metricValue(text, "fenno_relay_registration_renewals_total{result=\"failed\"}"), 0);
  RunResult check = promtoolCheckMetrics(text);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err << text;
  // promtool can exit with 0 and still print lint remarks, so its output has to be empty as well.
  EXPECT_EQ(check.out + check.err, "");

  // Taking the queue empties the gauge; the counts stay.
  ASSERT_TRUE(client.get(base + "/pending").ok());
  auto after = client.get(base + "/metrics");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(metricValue(after->body, "fenno_listener_pending_notifications"), 0);
  // Draining the queue must not lower this: a counter that goes down looks like a restart to
  // Prometheus.
  EXPECT_EQ(metricValue(after->body, "fenno_listener_notifications_received_total{source=\"http\"}"), 3);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s).exitCode, 0);
}

}  // namespace
}  // namespace fenno::test
