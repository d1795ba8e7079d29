/*
 * Senders append under one lock, and the routing loop blocks in pop until something arrives or
 * close empties the queue. Only entries marked external count against the bound, so internal
 * follow-ups still get in while outside requests are refused as full.
 */
#include "dispatcher/event_queue.h"

namespace fenno {

EventQueue::Push EventQueue::push(PendingEvent e) {
  {
    MutexLock lock(mu_);
    if (closed_) return Push::closed;
    if (e.external) {
      if (external_ >= maxExternal_) return Push::full;
      ++external_;
    }
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return Push::accepted;
}

void EventQueue::pushTimer(Event e) {
  {
    MutexLock lock(mu_);
    // The insert fails while this kind waits. pop erases the kind, so a tick raised during its
    // handling queues again.
    if (closed_ || !timerWaiting_.insert(e.index()).second) return;
    items_.push_back(PendingEvent{std::move(e), {}, std::chrono::steady_clock::now(), false});
  }
  cv_.notify_one();
}

std::optional<PendingEvent> EventQueue::pop() {
  MutexLock lock(mu_);
  lock.wait(cv_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  PendingEvent e = std::move(items_.front());
  items_.pop_front();
  if (e.external) --external_;
  timerWaiting_.erase(e.event.index());
  return e;
}

std::deque<PendingEvent> EventQueue::close() {
  std::deque<PendingEvent> left;
  {
    MutexLock lock(mu_);
    closed_ = true;
    left.swap(items_);
    external_ = 0;
  }
  cv_.notify_all();
  return left;
}

std::size_t EventQueue::waiting() const {
  MutexLock lock(mu_);
  return external_;
}

}  // namespace fenno
