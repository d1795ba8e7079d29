#include "os/task_group.h"

namespace fenno {

TaskGroup::~TaskGroup() {
  stop();
  waitIdle();
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::string name, Task task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stop_.cancelled()) return false;
    reapLocked(finished);
    tasks_.push_back(Entry{std::move(name), {}, false});
    Entry* entry = &tasks_.back();
    entry->thread = std::thread([this, entry, task = std::move(task)] {
      task(stop_);
      std::lock_guard inner(mu_);
      entry->done = true;
      cv_.notify_all();
    });
  }
  // Joining a thread that has marked itself done takes no time.
  for (std::thread& t : finished) t.join();
  return true;
}

void TaskGroup::stop() { stop_.cancel(); }

std::vector<std::string> TaskGroup::joinUntil(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> finished;
  std::vector<std::string> running;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] {
      for (const Entry& e : tasks_)
        if (!e.done) return false;
      return true;
    });
    reapLocked(finished);
    for (const Entry& e : tasks_) running.push_back(e.name);
  }
  for (std::thread& t : finished) t.join();
  return running;
}

void TaskGroup::waitIdle() {
  for (;;) {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] {
        for (const Entry& e : tasks_)
          if (!e.done) return false;
        return true;
      });
      reapLocked(finished);
    }
    for (std::thread& t : finished) t.join();
    std::lock_guard lock(mu_);
    if (tasks_.empty()) return;
  }
}

}  // namespace fenno
