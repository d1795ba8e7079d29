#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace fenno::test {

// One request as a fake saw it.
struct Recorded {
  std::string method;
  std::string path;
  std::string authorization;
  std::string contentType;
  std::string body;
  std::multimap<std::string, std::string> params;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when it arrived
  HeaderList headers;  // names lower-cased

  // First value of a header by lower-case name, or empty.
  std::string header(std::string_view lowerName) const {
    for (const auto& [k, v] : headers) {
      if (k == lowerName) return v;
    }
    return "";
  }
};

inline Recorded recordedFrom(const test::RecordedRequest& r) {
  Recorded out{r.method, r.path, r.header("authorization"), r.header("content-type"), r.body, r.query};
  out.headers = r.headers;
  return out;
}

// A thread-safe list of requests with waiting.
class RecordLog {
 public:
  void add(Recorded r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::vector<Recorded> all() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The latest request (empty when none).
  Recorded last() const {
    std::lock_guard lock(mu_);
    return items_.empty() ? Recorded{} : items_.back();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Waits until at least n requests arrived; returns what arrived.
  std::vector<Recorded> waitFor(std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    return items_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Recorded> items_;
};

}  // namespace fenno::test
