/*
 * Sets up the listener's counters and ties the queue's figures to the registry that GET /metrics
 * reports. Events are counted through the three references, while the queue's drops, length and
 * bytes are not copied: callbacks ask the PendingQueue for them when they are run.
 */
#include "agent/wakeup_metrics.h"

namespace fenno {

// The counters are references into registry, which the struct declares first so that it exists
// before they are made. The callbacks hold pending by reference, so the queue must outlive them.
ListenerMetrics::ListenerMetrics(const PendingQueue& pending)
    : received(registry.counter("fenno_listener_notifications_received_total",
                                "Notifications received, by source (http: relay or dispatcher; matrix: chat)",
                                "source", {"http", "matrix"})),
      duplicates(registry.counter("fenno_listener_duplicates_dropped_total",
                                  "Notifications dropped because the same one was already handed on")),
      renewals(registry.counter("fenno_relay_registration_renewals_total",
                                "Renewals of the relay registration, by result", "result", {"ok", "failed"})) {
  registry.counterRead("fenno_listener_notifications_dropped_total",
                       "Pending notifications dropped to make room in the full queue", "", [&pending] {
                         return Metrics::GaugeSamples{{"", static_cast<double>(pending.dropped())}};
                       });
  registry.gauge("fenno_listener_pending_notifications", "Notifications waiting for GET /pending", "",
                 [&pending] { return Metrics::GaugeSamples{{"", static_cast<double>(pending.size())}}; });
  registry.gauge("fenno_listener_pending_bytes", "Bytes of the notifications waiting for GET /pending", "",
                 [&pending] { return Metrics::GaugeSamples{{"", static_cast<double>(pending.bytes())}}; });
}

}  // namespace fenno
