#pragma once
// One routing decision, as the core reports it to whoever watches: the
// metrics, the decision log and the status page. The core calls
// DecisionObserver::onDecision once per decision, after the decision is
// made (and saved), from the one routing task; observers must not block.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace fenno {

enum class DecisionOutcome {
  assigned,      // new work handed to a free slot
  followUp,      // more work for the slot that already has the issue
  queued,        // all slots busy: queued
  queueUpdated,  // the queued entry of the issue got the new intent
  refused,       // not taken (sender not allowed, queue full, ...); `reason` says why
  stopped,       // a stop request, or the issue's pull request closed
  late,          // found by a sweep after the catch-up window: answered, not run
  freed,         // a slot was freed (agent done, lost, deadline)
  openedPR,      // a slot reported the pull request it opened
  drained,       // a queued request was handed to a slot that became free
  ignored,       // not a request (no /claude, our own acknowledgement, ...)
};
// The stored and shown name: "assigned", "follow-up", "queued", "queue-updated",
// "refused", "stopped", "late", "freed", "opened-pr", "drained", "ignored".
const char* decisionOutcomeName(DecisionOutcome o);

struct Decision {
  Time at;                // when the decision was made
  std::string requestId;  // Forgejo comment id or Matrix event id; empty when unknown
  std::string repo;       // empty for chat
  int64_t issue = 0;      // 0 for chat
  std::string sender;
  std::string intent;     // as given; readers cut it for display
  DecisionOutcome outcome = DecisionOutcome::ignored;
  std::string reason;     // for refused/ignored, a short phrase
  std::string slot;       // empty when no slot is involved
  int64_t assignment = 0; // 0 when none
  std::chrono::nanoseconds duration{0};  // from the request's arrival to the decision
};

class DecisionObserver {
 public:
  virtual ~DecisionObserver() = default;
  virtual void onDecision(const Decision& d) = 0;
};

}  // namespace fenno
