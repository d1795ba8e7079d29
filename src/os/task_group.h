#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"

namespace fenno {

// Owns every thread a service starts: each task gets the group's cancel
// context, stop() cancels it, and joinUntil() waits for all of them. Nothing
// is detached, so no task outlives the objects and statics it uses.
class TaskGroup {
 public:
  using Task = std::function<void(const CancelContext& stop)>;

  TaskGroup() = default;
  // Stops and joins without a deadline.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own; false (and nothing started) once
  // the group is stopping. Finished tasks are reaped here.
  bool spawn(std::string name, Task task);
  // Cancels the context every task was given; no task starts after this.
  void stop();
  bool stopping() const { return stop_.cancelled(); }
  const CancelContext& stopContext() const { return stop_; }

  // Waits until every task has returned or `deadline` passed; returns the
  // names of the tasks still running (empty: all joined).
  std::vector<std::string> joinUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until no task runs; tasks may still be spawned afterwards.
  void waitIdle();

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::vector<std::thread>& out);

  CancelContext stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> tasks_;
};

}  // namespace fenno
