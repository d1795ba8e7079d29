#pragma once

// The file beside the listener's log that keeps its pending notifications
// and what it knows of its requests across a restart. Each notification is
// staged in memory, then written and synced (with every other one staged
// meanwhile, in one write) before it is answered; taking the queue, or a
// file grown well past what it holds, rewrites it whole with
// replaceFileAtomically.
//
// Records are written in place into zeros written (and synced) ahead of
// them, so that the sync that answers a request writes data only and never
// the file's size, which on ext4 costs a journal commit each time. Where
// the file system allows it they are written past the page cache, as
// whole blocks (the last one, part records, kept in memory to be written
// again with the next ones): the sync then only flushes the disk's cache. A crash
// leaves the old file, the new one, or one whose last records are torn,
// and an in-place write may reach the disk in any order of its sectors:
// each record is followed by its checksum, and loading stops at the first
// record whose checksum is missing or wrong, or at the zeros past the last.
//
// Layout: the line "fenno-pending 1", then records, each a line
// "<kind> <length>" followed by that many bytes and a newline, then zeros:
//   state <n>  the tracker's snapshot (JSON), the first record
//   body <n>   one notification, its exact bytes
//   sum 8      after each record, the CRC-32C of that record's bytes, in
//              hex; a file whose first record has none (an older one) has
//              none anywhere, and earlier versions skip them as unknown

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace fenno {

struct JournalContents {
  Json state;                      // null when the file has none
  std::deque<std::string> bodies;  // in arrival order
  bool torn = false;               // a record at the end was cut short, unreadable or fails its sum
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
  // Adds one notification to what the next flush writes, without touching
  // the disk: the caller's lock orders the records, and
  // flushThrough(staged()) writes and syncs this one after the lock is
  // gone, so that one write and one sync serve every request that staged
  // meanwhile.
  void stage(std::string_view body) EXCLUDES(stageMu_);
  std::uint64_t staged() const EXCLUDES(stageMu_);
  // Writes what is staged and syncs the file, unless the notifications up
  // to `upTo` are on disk already. Safe to call beside stage() and
  // rewrite(). On an error what it took is in no file: the caller rewrites.
  Error flushThrough(std::uint64_t upTo) EXCLUDES(syncMu_, stageMu_);
  // Replaces the file with exactly this (which must hold everything
  // staged: it takes the place of the staged records).
  Error rewrite(const Json& state, const std::deque<std::string>& bodies) EXCLUDES(syncMu_, stageMu_);
  // Bytes of records in the file as this process wrote it (not the zeros
  // past them).
  std::size_t bytes() const { return bytes_; }

 private:
  Error reopenLocked() REQUIRES(syncMu_);
  void closeLocked() REQUIRES(syncMu_);

  std::string path_;
  std::size_t bytes_ = 0;  // written under the caller's lock
  // Taken before stageMu_: the one flush or rewrite that uses the file.
  Mutex syncMu_ ACQUIRED_BEFORE(stageMu_);
  int fd_ GUARDED_BY(syncMu_) = -1;  // -1 until a rewrite succeeds
  std::size_t end_ GUARDED_BY(syncMu_) = 0;   // where the next record goes
  std::size_t size_ GUARDED_BY(syncMu_) = 0;  // the file's size, zeros included
  std::string last_ GUARDED_BY(syncMu_);      // the records in end_'s block, before end_
  std::string writing_ GUARDED_BY(syncMu_);   // kept to reuse its memory
  struct AlignedFree {
    void operator()(char* p) const;
  };
  std::unique_ptr<char[], AlignedFree> blocks_ GUARDED_BY(syncMu_);  // what one write sends
  std::size_t blocksSize_ GUARDED_BY(syncMu_) = 0;
  std::uint64_t synced_ GUARDED_BY(syncMu_) = 0;  // notifications known to be on disk
  mutable Mutex stageMu_;
  std::string staged_ GUARDED_BY(stageMu_);           // records not yet written
  std::uint64_t stagedCount_ GUARDED_BY(stageMu_) = 0;  // notifications staged since start
};

}  // namespace fenno
