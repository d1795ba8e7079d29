#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace fenno {

// The listener's pending notifications, handed out once by /pending. It is
// bounded by count and by bytes: when full, the oldest notifications are
// dropped to make room. Drops are reported through `warn` at most once a
// second, with the count since the last report (a flood gives a few lines,
// not one per notification); the rest is reported when the queue is taken.
class PendingQueue {
 public:
  using Warn = std::function<void(const std::string& line)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PendingQueue(std::size_t maxCount, std::size_t maxBytes, Warn warn,
               Clock clock = &std::chrono::steady_clock::now);

  // Appends a body, dropping the oldest ones while the bounds are passed.
  void push(std::string body);
  // Takes every queued body, leaving the queue empty.
  std::deque<std::string> takeAll();
  // A copy of what is queued, oldest first.
  std::deque<std::string> copyAll() const;

  std::size_t bytes() const;
  std::size_t size() const;
  // How many notifications were dropped to make room, since start.
  std::size_t dropped() const;

 private:
  // The line for `n` drops.
  static std::string dropLine(std::size_t n);
  void reportLocked(bool force);

  mutable std::mutex mu_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
  const std::size_t maxCount_;
  const std::size_t maxBytes_;
  const Warn warn_;
  const Clock clock_;
  std::size_t unreported_ = 0;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
  bool reportedOnce_ = false;
};

// The /pending answer: a JSON array of the bodies followed by a newline.
// Each body that is valid JSON and strictly valid UTF-8 goes in with the
// white space between its tokens dropped; anything else goes in as a JSON
// string holding its text (invalid bytes as U+FFFD). Bodies are consumed as
// they are written, so the queue and the answer are never both held whole.
std::string renderPending(std::deque<std::string>&& bodies);

// The `event` member of a JSON object body, or empty.
std::string eventType(std::string_view body);

// --events: split at commas, blanks trimmed, empty pieces dropped.
std::set<std::string> parseEventFilter(std::string_view text);

}  // namespace fenno
