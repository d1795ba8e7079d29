#pragma once

// /wakeup is answered once the pending file holds its notification. The
// event loop stages the record and hands its WAKEUP line and answer here;
// one task writes and syncs the file for every request waiting, writes
// their lines to the log in one go and then answers them all, so the loop
// touches the disk only for the rare whole rewrite, and a burst of requests shares one write of each
// file and one sync. While it does, the loop reads the next requests.

#include <condition_variable>
#include <cstdint>
#include <string>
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
  // Writes `line` (empty: none) to standard output and then answers
  // `answer`, once what was accepted up to `through` is on disk (at once,
  // in the caller's thread, after the stop).
  void answerWhenSynced(std::uint64_t through, std::string line, DeferredReply reply, ServerResponse answer)
      EXCLUDES(mu_);

 private:
  struct Waiting {
    std::uint64_t through;
    std::string line;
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
