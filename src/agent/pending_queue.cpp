/*
 * Holds notification bodies in memory until one caller takes them all, and renders what was taken
 * as a JSON array. push() trims from the front, takeAll() hands over the whole deque, and
 * renderPending() then works on it without the queue's lock. One mutex guards the items, their
 * byte total and the drop counters, so the total matches the items whenever the lock is free.
 */
#include "agent/pending_queue.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace fenno {

namespace {

// Drops white space outside strings of text known to be valid JSON.
void appendCompactJson(std::string& out, std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      // The character after a backslash is copied with it, so the quote in `\"` does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
}

}  // namespace

PendingQueue::PendingQueue(std::size_t maxCount, std::size_t maxBytes, Warn warn, Clock clock)
    : maxCount_(maxCount), maxBytes_(maxBytes), warn_(std::move(warn)), clock_(std::move(clock)) {}

std::string PendingQueue::dropLine(std::size_t n) {
  if (n == 1) return "pending queue full; dropped the oldest notification";
  return "pending queue full; dropped the oldest " + std::to_string(n) + " notifications";
}

// The caller holds mu_, which is not recursive: warn_ must not call back into this queue.
void PendingQueue::reportLocked(bool force) {
  if (unreported_ == 0) return;
  const auto now = clock_();
  // Drops held back here stay in unreported_ for a later push() or takeAll().
  if (!force && reportedOnce_ && now - lastReport_ < std::chrono::seconds(1)) return;
  // Written under the lock: lines come out in order and the count is exact.
  warn_(dropLine(unreported_));
  unreported_ = 0;
  lastReport_ = now;
  reportedOnce_ = true;
}

void PendingQueue::push(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the move, which leaves the body's size unspecified.
  bytes_ += body.size();
  items_.push_back(std::move(body));
  // The newest always stays, even when it alone passes the byte bound.
  while (items_.size() > 1 && (items_.size() > maxCount_ || bytes_ > maxBytes_)) {
    // With a bound of 10 bytes and bodies of 4 and 4 queued, a push of 5 makes 13; dropping the
    // first leaves 9 and the loop ends.
    bytes_ -= items_.front().size();
    items_.pop_front();
    ++unreported_;
    ++dropped_;
  }
  reportLocked(false);
}

std::deque<std::string> PendingQueue::takeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Forced, since no later push may come to report the remaining drops.
  reportLocked(true);
  std::deque<std::string> out;
  out.swap(items_);
  bytes_ = 0;
  return out;
}

std::deque<std::string> PendingQueue::copyAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

std::size_t PendingQueue::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::size_t PendingQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

std::size_t PendingQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::string renderPending(std::deque<std::string>&& bodies) {
  // Room for the brackets and the newline, then a comma per body; escaping can outgrow this, and
  // the string then reallocates.
  std::size_t total = 3;
  for (const auto& body : bodies) total += body.size() + 1;
  std::string out;
  out.reserve(total);
  out.push_back('[');
  bool first = true;
  while (!bodies.empty()) {
    std::string body = std::move(bodies.front());
    bodies.pop_front();
    if (!first) out.push_back(',');
    first = false;
    // Raw bytes must be valid JSON and strictly valid UTF-8 to pass through
    // as they are; a strict reader would refuse anything else.
    if (utf8::valid(body) && jsonParse(body).ok()) {
      appendCompactJson(out, body);
    } else {
      out += jsonEncode(Json(body));
    }
  }
  out += "]\n";
  return out;
}

std::string eventType(std::string_view body) {
  auto parsed = jsonParse(body);
  if (!parsed.ok() || !parsed->is_object()) return "";
  auto it = parsed->find("event");
  if (it == parsed->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::set<std::string> parseEventFilter(std::string_view text) {
  std::set<std::string> out;
  for (const auto& piece : split(text, ",")) {
    std::string name = trimSpace(piece);
    // "a, ,b,a" gives {a, b}.
    if (!name.empty()) out.insert(name);
  }
  return out;
}

}  // namespace fenno
