#pragma once

// Everything a listener passes to its agent goes through here: the repeat
// check, the pending queue and the file that keeps both across a restart.
// One lock orders them, so the file always holds what the queue holds
// once what was staged is flushed; it is held to stage a record in memory
// (and across the rare whole rewrite, a local disk, never the network),
// never while a WAKEUP line or an answer is written. The write and sync of
// what was staged come after the lock, under the journal's own, and one of
// each serves every request that staged meanwhile. A second
// lock, taken after it and only to copy, guards the current assignment, so
// that /healthz never waits for a disk.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pending_journal.h"
#include "agent/pending_queue.h"
#include "agent/request_tracker.h"
#include "base/thread_annotations.h"

namespace fenno {

class ListenerInbox {
 public:
  using Warn = std::function<void(const std::string& line)>;

  ListenerInbox(std::size_t maxCount, std::size_t maxBytes, Warn warn);

  // Keeps the queue in `path` from now on (empty: in memory only), after
  // taking back what an earlier run left there. Returns how many
  // notifications were restored. A file that can't be read or written is
  // warned about once and the listener goes on without it.
  std::size_t keepIn(const std::string& path) EXCLUDES(mu_);
  // One notification: false when it repeats a request already passed on
  // (then nothing is queued and no line is due).
  bool accept(std::string body) EXCLUDES(mu_);
  // accept() in two steps, for a caller that answers once the file holds
  // the notification: what is still to be synced (0: nothing).
  struct Accepted {
    bool passOn = false;
    std::uint64_t syncThrough = 0;
    // Refused, with this status and text: a follow-up to work whose agent
    // is saying done (409), or to work a stop or a done ended (410: the
    // dispatcher lost that in a crash, and frees the slot).
    std::string_view refused;
    int refusedStatus = 0;
  };
  Accepted acceptUnsynced(std::string body) EXCLUDES(mu_);
  // Makes what was accepted up to `through` durable; a failure is warned
  // about (once) and the file rewritten.
  void sync(std::uint64_t through) EXCLUDES(mu_);
  // Every queued notification, leaving none (the /pending answer).
  std::deque<std::string> takeAll() EXCLUDES(mu_);
  std::optional<SlotAssignment> current() const EXCLUDES(mu_);
  // Ends the current assignment if it is `assignment`, in the file too, so
  // that a restart does not bring it back. False when it was not current.
  bool finish(int64_t assignment) EXCLUDES(mu_);
  // The agent began saying `assignment` done: follow-ups under it are
  // refused from now on (see RequestTracker::beginFinishing).
  bool beginFinishing(int64_t assignment) EXCLUDES(mu_);
  // The queue itself, for the read-only gauges.
  const PendingQueue& queue() const { return pending_; }

 private:
  void rewriteLocked() REQUIRES(mu_);
  void publishCurrentLocked() REQUIRES(mu_) EXCLUDES(currentMu_);
  void warnFileLocked(const Error& err) REQUIRES(mu_);

  mutable Mutex mu_ ACQUIRED_BEFORE(currentMu_);
  mutable Mutex currentMu_;
  std::optional<SlotAssignment> current_ GUARDED_BY(currentMu_);
  PendingQueue pending_;
  const Warn warn_;
  RequestTracker tracker_ GUARDED_BY(mu_);
  std::optional<PendingJournal> journal_ GUARDED_BY(mu_);
  bool fileWarned_ GUARDED_BY(mu_) = false;
};

}  // namespace fenno
