#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace fenno {

// The listener's pending notifications, handed out once by /pending. It is
// bounded: when full, the oldest notification is dropped to make room.
class PendingQueue {
 public:
  explicit PendingQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends a body; returns true when the oldest one had to be dropped.
  bool push(std::string body);
  // Takes every queued body, leaving the queue empty.
  std::deque<std::string> takeAll();

 private:
  std::mutex mu_;
  std::deque<std::string> items_;
  std::size_t capacity_;
};

// The /pending answer: a JSON array of the bodies followed by a newline.
// Each valid JSON body goes in with the white space between its tokens
// dropped; anything else goes in as a JSON string holding its text.
std::string renderPending(const std::deque<std::string>& bodies);

// The `event` member of a JSON object body, or empty.
std::string eventType(std::string_view body);

// --events: split at commas, blanks trimmed, empty pieces dropped.
std::set<std::string> parseEventFilter(std::string_view text);

}  // namespace fenno
