#include "agent/inbox.h"

#include "base/time.h"

namespace fenno {

namespace {

// A file grown this far past what the queue holds is rewritten.
constexpr std::size_t compactSlack = std::size_t{1} << 20;

}  // namespace

ListenerInbox::ListenerInbox(std::size_t maxCount, std::size_t maxBytes, Warn warn)
    : pending_(maxCount, maxBytes, warn), warn_(std::move(warn)) {}

std::size_t ListenerInbox::keepIn(const std::string& path) {
  MutexLock lock(mu_);
  journal_.emplace(path);
  if (!journal_->enabled()) return 0;
  auto contents = journal_->load();
  if (!contents.ok()) {
    warnFileLocked(contents.error());
    journal_.reset();
    return 0;
  }
  tracker_.restore(contents->state);
  (void)tracker_.takeChanged();
  publishCurrentLocked();
  const std::size_t restored = contents->bodies.size();
  for (auto& b : contents->bodies) pending_.push(std::move(b));
  // Drops a torn tail, so that appends follow a whole record.
  rewriteLocked();
  return restored;
}

bool ListenerInbox::accept(std::string body) {
  const Accepted a = acceptUnsynced(std::move(body));
  if (a.syncThrough != 0) sync(a.syncThrough);
  return a.passOn;
}

ListenerInbox::Accepted ListenerInbox::acceptUnsynced(std::string body) {
  MutexLock lock(mu_);
  switch (tracker_.classify(body, [] { return formatRFC3339Nano(Time::now()); })) {
    case RequestTracker::Seen::passOn:
      break;
    case RequestTracker::Seen::repeat:
      return {};
    case RequestTracker::Seen::ended:
      return {false, 0, "the assignment is ending: its agent is saying done", 409};
    case RequestTracker::Seen::over:
      return {false, 0, "the assignment is over: its agent was stopped or is done", 410};
  }
  const bool keeping = journal_ && journal_->enabled();
  // A message that changes what the tracker knows (a request id, the
  // assignment) rewrites the file whole, so both land in one step; those
  // are rare. Anything else is staged, and written and synced once the
  // lock is gone, so that requests arriving together share one write and
  // one sync.
  if (keeping && !tracker_.takeChanged()) {
    journal_->stage(body);
    pending_.push(std::move(body));
    if (journal_->bytes() > 2 * pending_.bytes() + compactSlack) rewriteLocked();
    return {true, journal_->staged()};
  }
  pending_.push(std::move(body));
  rewriteLocked();
  publishCurrentLocked();
  return {true, 0};
}

void ListenerInbox::sync(std::uint64_t through) {
  PendingJournal* journal = nullptr;
  {
    MutexLock lock(mu_);
    if (!journal_) return;
    journal = &*journal_;  // set once, before serving; lives as long as this
  }
  if (Error err = journal->flushThrough(through)) {
    MutexLock lock(mu_);
    warnFileLocked(err);
    rewriteLocked();
  }
}

std::deque<std::string> ListenerInbox::takeAll() {
  MutexLock lock(mu_);
  std::deque<std::string> out = pending_.takeAll();
  if (journal_ && journal_->enabled()) {
    if (Error err = journal_->rewrite(tracker_.snapshot(), {})) warnFileLocked(err);
  }
  return out;
}

bool ListenerInbox::finish(int64_t assignment) {
  MutexLock lock(mu_);
  if (!tracker_.finish(assignment)) return false;
  (void)tracker_.takeChanged();
  rewriteLocked();
  publishCurrentLocked();
  return true;
}

bool ListenerInbox::beginFinishing(int64_t assignment) {
  MutexLock lock(mu_);
  if (!tracker_.beginFinishing(assignment)) return false;
  if (tracker_.takeChanged()) rewriteLocked();
  return true;
}

std::optional<SlotAssignment> ListenerInbox::current() const {
  MutexLock lock(currentMu_);
  return current_;
}

void ListenerInbox::publishCurrentLocked() {
  MutexLock lock(currentMu_);
  current_ = tracker_.current();
}

void ListenerInbox::rewriteLocked() {
  if (!journal_ || !journal_->enabled()) return;
  if (Error err = journal_->rewrite(tracker_.snapshot(), pending_.copyAll())) warnFileLocked(err);
}

void ListenerInbox::warnFileLocked(const Error& err) {
  if (fileWarned_) return;
  fileWarned_ = true;
  const std::string path = journal_ ? journal_->path() : "";
  warn_("pending file " + path + ": " + err.message() + "; notifications are kept in memory only");
}

}  // namespace fenno
