/*
 * Runs posted tasks on worker threads that start on demand. post() queues a task, then starts a
 * thread or wakes one, and each worker loops in work(). One mutex guards the shared state and is
 * released while a task runs.
 */
#include "net/http_server_pool.h"

#include <exception>

namespace fenno {

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

HandlerPool::~HandlerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool HandlerPool::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // Comparing lengths counts threads already woken but not yet running: with one idle thread, a
  // second queued task starts another.
  if (queue_.size() > idle_ && threads_.size() < max_) {
    try {
      threads_.push_back(start_([this] { work(); }));
    } catch (const std::exception&) {
      // The lock is still held, so the last entry is this task.
      queue_.pop_back();
      return false;
    }
  } else {
    cv_.notify_one();
  }
  return true;
}

void HandlerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    idle_++;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    idle_--;
    if (queue_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace fenno
