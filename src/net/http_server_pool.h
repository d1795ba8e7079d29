#pragma once

// The threads that run request handlers, apart from the event loop, so a
// handler that blocks holds up no other connection.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenno {

// Starts a thread that runs `body`; throws (std::system_error) when none
// can be started. Tests pass one that fails.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread startThread(std::function<void()> body);

class HandlerPool {
 public:
  // Threads start as work arrives that no idle thread can take, up to `max`.
  explicit HandlerPool(std::size_t max, ThreadStarter start = startThread) : max_(max), start_(std::move(start)) {}
  // Runs what is queued, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False, with `task` dropped, when it needs a thread that cannot be
  // started (out of threads or memory): the caller answers 503.
  bool post(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_;
  const ThreadStarter start_;
  bool stopping_ = false;
};

}  // namespace fenno
