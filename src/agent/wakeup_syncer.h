#pragma once

// /wakeup is answered once the pending file holds its notification. The
// event loop appends and hands the answer here; one task syncs the file
// for every request waiting and then answers them all, so the loop never
// waits for the disk and a burst of requests shares one sync.

#include <condition_variable>
#include <cstdint>
#include <utility>
#include <vector>

#include "agent/inbox.h"
#include "base/thread_annotations.h"
#include "net/http_server.h"
#include "os/task_group.h"

namespace fenno {

class WakeupSyncer {
 public:
  explicit WakeupSyncer(ListenerInbox& inbox) : inbox_(inbox) {}

  // The syncing task; it answers what waits, then ends, at the group's stop.
  void start(TaskGroup& tasks);
  // Answers `answer` once what was accepted up to `through` is on disk
  // (at once, in the caller's thread, after the stop).
  void answerWhenSynced(std::uint64_t through, DeferredReply reply, ServerResponse answer) EXCLUDES(mu_);

 private:
  struct Waiting {
    std::uint64_t through;
    DeferredReply reply;
    ServerResponse answer;
  };
  void settle(std::vector<Waiting>& batch);

  ListenerInbox& inbox_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiting> waiting_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace fenno
