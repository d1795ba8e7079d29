#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace fenno {

// Cancellation shared between the work that runs and whoever stops it.
// Waits end at once on cancel(); blocking calls (HTTP transfers) register a
// callback that wakes them.
class CancelContext {
 public:
  CancelContext() = default;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Idempotent; runs every registered callback once.
  void cancel();
  bool cancelled() const;
  // Sleeps for `d` or until cancelled; returns false when cancelled.
  bool sleepFor(std::chrono::milliseconds d) const;

  // Runs `fn` on cancel (at once when already cancelled). `fn` must not
  // block nor touch this context. Returns an id for removeCallback.
  int onCancel(std::function<void()> fn) const;
  // After it returns, the callback is not running and will not run.
  void removeCallback(int id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable int nextId_ = 0;
  mutable std::map<int, std::function<void()>> callbacks_;
};

// Registers a cancel callback for the life of a scope.
class CancelCallback {
 public:
  CancelCallback(const CancelContext* ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx ? ctx->onCancel(std::move(fn)) : 0) {}
  ~CancelCallback() {
    if (ctx_ != nullptr) ctx_->removeCallback(id_);
  }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  const CancelContext* ctx_;
  int id_;
};

}  // namespace fenno
