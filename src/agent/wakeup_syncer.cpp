/*
 * Group commit for wakeup answers: callers queue a line and a reply under mu_, and one task swaps
 * out the whole queue and settles it without the lock. Settling syncs, then writes the lines, then
 * answers, in that order.
 */
#include "agent/wakeup_syncer.h"

#include <algorithm>

#include "base/cancel.h"
#include "base/log.h"

namespace fenno {

void WakeupSyncer::start(TaskGroup& tasks) {
  tasks.spawn("pending file sync", [this](const CancelContext& stop) {
    CancelCallback wake(&stop, [this] {
      {
        MutexLock lock(mu_);
        stopped_ = true;
      }
      cv_.notify_all();
    });
    for (;;) {
      std::vector<Waiting> batch;
      {
        MutexLock lock(mu_);
        lock.wait(cv_, [this]() REQUIRES(mu_) { return stopped_ || !waiting_.empty(); });
        batch.swap(waiting_);
        // Ends only with nothing left to settle; once stopped_ is set, answerWhenSynced queues
        // nothing more, so no reply is stranded.
        if (batch.empty() && stopped_) return;
      }
      settle(batch);
    }
  });
}

void WakeupSyncer::answerWhenSynced(std::uint64_t through, std::string line, DeferredReply reply,
                                   ServerResponse answer) {
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      // The task sleeps only while nothing waits.
      const bool wake = waiting_.empty();
      // A non-empty queue means the task was already woken or is busy and will look again.
      waiting_.push_back({through, std::move(line), std::move(reply), std::move(answer)});
      if (wake) cv_.notify_one();
      return;
    }
  }
  std::vector<Waiting> one;
  one.push_back({through, std::move(line), std::move(reply), std::move(answer)});
  settle(one);
}

void WakeupSyncer::settle(std::vector<Waiting>& batch) {
  std::uint64_t through = 0;
  std::size_t lineBytes = 0;
  for (const Waiting& w : batch) {
    // One sync to the highest mark covers the batch: marks 3, 7 and 5 need only sync(7).
    through = std::max(through, w.through);
    lineBytes += w.line.size();
  }
  inbox_.sync(through);
  // After the sync: the agent acts on a line only once its notification
  // would survive a restart.
  if (lineBytes > 0) {
    std::string lines;
    lines.reserve(lineBytes);
    for (const Waiting& w : batch) lines += w.line;
    stdoutWrite(lines);
  }
  std::vector<std::pair<DeferredReply, ServerResponse>> answers;
  answers.reserve(batch.size());
  for (Waiting& w : batch) answers.emplace_back(std::move(w.reply), std::move(w.answer));
  DeferredReply::answerAll(std::move(answers));
}

}  // namespace fenno
