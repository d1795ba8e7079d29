#pragma once

// What a wakeup listener counts, for GET /metrics.

#include "agent/pending_queue.h"
#include "base/metrics.h"

namespace fenno {

struct ListenerMetrics {
  explicit ListenerMetrics(const PendingQueue& pending);

  Metrics registry;
  // By source: "http" (the relay and the dispatcher) or "matrix".
  Metrics::Counter& received;
  // A notification already handed on, arriving again.
  Metrics::Counter& duplicates;
  // Relay registration renewals by result: "ok" or "failed".
  Metrics::Counter& renewals;
};

}  // namespace fenno
