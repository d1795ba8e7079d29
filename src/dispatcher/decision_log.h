#pragma once

// The decision log: one JSON object per line for every routing decision,
// so that "why did my request not run?" has an answer a week later. Each
// line goes out in one write(2) to a file opened with O_APPEND, so lines of
// concurrent decisions never mix and `tail -f` and log shippers see whole
// lines. One thing cuts a write short: SIGKILL (or the OOM killer) while
// the kernel copies a line that spans two pages of the file, which leaves
// the start of that last line. Opening the log again removes such a cut
// tail, so after the restart the file holds whole lines only. Rotation is
// the operator's (logrotate's copytruncate works with O_APPEND).

#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "dispatcher/decision.h"

namespace fenno {

// Intents are cut to this many characters in the log and on the page.
inline constexpr std::size_t decisionIntentChars = 200;

// The line for one decision, with its newline: time (RFC 3339), request_id,
// repo, issue, sender, intent, outcome, reason (when given), slot,
// assignment, duration_seconds.
std::string decisionLogLine(const Decision& d);
// Reads a line back; an error for anything but a whole line of the log.
Result<Decision> parseDecisionLogLine(std::string_view line);

class DecisionLog : public DecisionObserver {
 public:
  // Opens (creating, mode 0640) `path` for appending; a cut last line left
  // by a killed process is removed.
  static Result<std::unique_ptr<DecisionLog>> open(const std::string& path);
  ~DecisionLog() override;
  DecisionLog(const DecisionLog&) = delete;
  DecisionLog& operator=(const DecisionLog&) = delete;

  // One write; a failed write is reported once as a warning line until a
  // write succeeds again. Safe from any thread.
  void onDecision(const Decision& d) override;

 private:
  DecisionLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  const int fd_;
  Mutex mu_;
  bool failing_ GUARDED_BY(mu_) = false;
};

// The last `n` whole lines of a decision log, oldest first (lines that do
// not parse are skipped); empty when the file is missing.
std::vector<Decision> readDecisionLogTail(const std::string& path, std::size_t n);

// The most recent decisions, for the status page.
class DecisionHistory : public DecisionObserver {
 public:
  explicit DecisionHistory(std::size_t capacity, std::vector<Decision> seed = {});
  void onDecision(const Decision& d) override;
  // Newest first.
  std::vector<Decision> recent() const;

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<Decision> items_ GUARDED_BY(mu_);
};

}  // namespace fenno
