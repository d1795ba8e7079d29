#include "base/cancel.h"

namespace fenno {

void CancelContext::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Run under the lock: removeCallback then waits for a running callback,
  // so a callback never outlives what it wakes.
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
  cv_.notify_all();
}

bool CancelContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelContext::sleepFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return cancelled_; });
}

int CancelContext::onCancel(std::function<void()> fn) const {
  std::lock_guard lock(mu_);
  if (cancelled_) {
    fn();
    return 0;
  }
  int id = ++nextId_;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void CancelContext::removeCallback(int id) const {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace fenno
