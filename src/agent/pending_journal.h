#pragma once

// The file beside the listener's log that keeps its pending notifications
// and what it knows of its requests across a restart. Each notification is
// appended (and synced) before it is answered; taking the queue, or a file
// grown well past what it holds, rewrites it whole with
// replaceFileAtomically. A crash leaves the old file, the new one, or the
// old one with a torn last record, which loading drops.
//
// Layout: the line "fenno-pending 1", then records, each a line
// "<kind> <length>" followed by that many bytes and a newline:
//   state <n>  the tracker's snapshot (JSON), the first record
//   body <n>   one notification, its exact bytes

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace fenno {

struct JournalContents {
  Json state;                      // null when the file has none
  std::deque<std::string> bodies;  // in arrival order
  bool torn = false;               // a record at the end was cut short or unreadable
};

JournalContents parseJournal(std::string_view data);
std::string encodeJournal(const Json& state, const std::deque<std::string>& bodies);
std::string encodeJournalBody(std::string_view body);

class PendingJournal {
 public:
  // An empty path keeps nothing.
  explicit PendingJournal(std::string path) : path_(std::move(path)) {}
  ~PendingJournal();
  PendingJournal(const PendingJournal&) = delete;
  PendingJournal& operator=(const PendingJournal&) = delete;

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // What the file holds; nothing (and no error) when it does not exist.
  Result<JournalContents> load() const;
  // Adds one notification and syncs it.
  Error append(std::string_view body);
  // Adds one notification without waiting for the disk: the caller's lock
  // orders the writes, and syncThrough(written()) makes this one durable
  // after the lock is gone, so that one sync serves every request that
  // wrote meanwhile.
  Error write(std::string_view body);
  std::uint64_t written() const { return written_.load(); }
  // Safe to call beside write() and rewrite().
  Error syncThrough(std::uint64_t upTo) EXCLUDES(syncMu_);
  // Replaces the file with exactly this.
  Error rewrite(const Json& state, const std::deque<std::string>& bodies);
  // Bytes in the file as this process wrote it.
  std::size_t bytes() const { return bytes_; }

 private:
  Error reopen();

  std::string path_;
  int fd_ = -1;  // written under the caller's lock; closed only under syncMu_ too
  std::size_t bytes_ = 0;
  std::atomic<std::uint64_t> written_{0};  // notifications written
  Mutex syncMu_;
  std::uint64_t synced_ GUARDED_BY(syncMu_) = 0;  // notifications known to be on disk
};

}  // namespace fenno
