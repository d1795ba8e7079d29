#include "agent/pending_queue.h"

#include "base/json.h"
#include "base/text.h"

namespace fenno {

namespace {

// Drops white space outside strings of text known to be valid JSON.
std::string compactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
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
  return out;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

bool PendingQueue::push(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  bool dropped = false;
  if (items_.size() >= capacity_) {
    items_.pop_front();
    dropped = true;
  }
  items_.push_back(std::move(body));
  return dropped;
}

std::deque<std::string> PendingQueue::takeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<std::string> out;
  out.swap(items_);
  return out;
}

std::string renderPending(const std::deque<std::string>& bodies) {
  std::string out = "[";
  bool first = true;
  for (const auto& body : bodies) {
    if (!first) out.push_back(',');
    first = false;
    // Raw bytes must be valid JSON and valid UTF-8 to pass through as is.
    if (isValidUtf8(body) && jsonParse(body).ok()) {
      out += compactJson(body);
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
    if (!name.empty()) out.insert(name);
  }
  return out;
}

}  // namespace fenno
