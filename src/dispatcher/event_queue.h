#pragma once
// The routing task's inbox: events in arrival order, each with the reply its
// sender waits for. Requests from outside are bounded; the drains that
// decisions ask for are not (each comes from a decision that was bounded).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "base/thread_annotations.h"
#include "dispatcher/core.h"

namespace fenno {

using Reply = std::function<void(const Answer&)>;

struct PendingEvent {
  Event event;
  Reply reply;  // may be empty: nobody waits
  std::chrono::steady_clock::time_point arrived;
  bool external = true;
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t maxExternal) : maxExternal_(maxExternal) {}

  enum class Push { accepted, full, closed };
  Push push(PendingEvent e) EXCLUDES(mu_);
  // An event of a timer (a drain, a retry): skipped while one of its kind
  // already waits.
  void pushTimer(Event e) EXCLUDES(mu_);
  // Blocks until an event or the close; empty once closed and drained.
  std::optional<PendingEvent> pop() EXCLUDES(mu_);
  // Takes nothing more and hands back what waits, for its senders to hear.
  std::deque<PendingEvent> close() EXCLUDES(mu_);
  // Requests from outside accepted and not yet taken by the routing task.
  std::size_t waiting() const EXCLUDES(mu_);

 private:
  const std::size_t maxExternal_;
  mutable Mutex mu_;  // guards everything below; never held while deciding
  std::condition_variable cv_;
  std::deque<PendingEvent> items_ GUARDED_BY(mu_);
  std::size_t external_ GUARDED_BY(mu_) = 0;
  std::set<std::size_t> timerWaiting_ GUARDED_BY(mu_);  // the kinds (Event indexes) waiting
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fenno
