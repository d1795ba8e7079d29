#pragma once
// What the model looked like after a decision: published by the routing task,
// read by every route and page that only looks. Immutable once published.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "dispatcher/slots.h"

namespace fenno {

class RoutingCore;

struct Snapshot {
  int64_t version = 0;            // the core's version it shows
  Time at;                        // when it was published
  std::vector<slotState> slots;   // sorted by name; tokens included: never show Config.Token
  std::shared_ptr<const std::deque<queuedWork>> queue;  // oldest first
  std::string slotsJson;                                // the /slots answer
  std::shared_ptr<const std::string> queueJson;         // the /queue answer
  std::map<std::string, Time> watermarks;               // where each repository's next sweep starts
  std::string matrixSince;                              // where the Matrix loop resumes
};

// A snapshot of `core`; the queue's parts are shared with `prev` when the
// queue did not change since it.
std::shared_ptr<const Snapshot> takeSnapshot(const RoutingCore& core, const Snapshot* prev,
                                             int64_t prevQueueVersion, Time at);

}  // namespace fenno
