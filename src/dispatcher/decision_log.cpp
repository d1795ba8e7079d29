/*
 * Turns decisions into JSON lines, appends them to a file and reads the latest ones back, and
 * keeps a bounded list of recent decisions in memory. Opening repairs the end of the file before
 * anything is appended, because appends start wherever the file ends. Encoder and parser must
 * agree on key names and outcome names, since the tail reader silently skips lines the parser
 * rejects. The tail comes back oldest first, the order in which the in-memory list takes its seed.
 * File writes and the list are each guarded by their own object's mutex.
 */
#include "dispatcher/decision_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "os/files.h"

namespace fenno {

namespace {

// The parser looks names up here, so an outcome missing from this list would still be written but
// its lines would be rejected on reading.
constexpr DecisionOutcome allOutcomes[] = {
    DecisionOutcome::assigned, DecisionOutcome::followUp, DecisionOutcome::queued,
    DecisionOutcome::queueUpdated, DecisionOutcome::refused, DecisionOutcome::stopped,
    DecisionOutcome::late, DecisionOutcome::freed, DecisionOutcome::openedPR,
    DecisionOutcome::drained, DecisionOutcome::ignored};

// A tail longer than this is not read back: 50 lines are far shorter.
constexpr std::streamoff maxTailBytes = 1 << 20;

}  // namespace

std::string decisionLogLine(const Decision& d) {
  Json j = Json::object();
  j["time"] = formatRFC3339Nano(d.at);
  j["request_id"] = d.requestId;
  j["repo"] = d.repo;
  j["issue"] = d.issue;
  j["sender"] = d.sender;
  // The cut is permanent: a decision read back carries the shortened intent.
  j["intent"] = cutRunes(d.intent, decisionIntentChars);
  j["outcome"] = decisionOutcomeName(d.outcome);
  if (!d.reason.empty()) j["reason"] = d.reason;
  j["slot"] = d.slot;
  j["assignment"] = d.assignment;
  // Fractional seconds: 1,500,000,000 ns is written as 1.5, and the parser converts it back to
  // nanoseconds.
  j["duration_seconds"] = std::chrono::duration<double>(d.duration).count();
  return jsonEncode(j) + "\n";
}

Result<Decision> parseDecisionLogLine(std::string_view line) {
  // The newline is the proof that the line was written to its end.
  if (line.empty() || line.back() != '\n') return makeError("not a whole line");
  auto j = jsonParse(line);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return makeError("not a JSON object");
  Decision d;
  auto at = parseRFC3339(jsonString(*j, "time"));
  if (!at.ok()) return at.error();
  d.at = *at;
  d.requestId = jsonString(*j, "request_id");
  d.repo = jsonString(*j, "repo");
  d.sender = jsonString(*j, "sender");
  d.intent = jsonString(*j, "intent");
  d.reason = jsonString(*j, "reason");
  d.slot = jsonString(*j, "slot");
  const std::string outcome = jsonString(*j, "outcome");
  bool known = false;
  for (DecisionOutcome o : allOutcomes) {
    if (outcome == decisionOutcomeName(o)) {
      d.outcome = o;
      known = true;
    }
  }
  // Without this check an unknown name would pass as the default outcome, ignored.
  if (!known) return makeError("unknown outcome " + quote(outcome));
  // Gives null for a missing or non-numeric member, so the field keeps its default of 0. The
  // pointer refers into `j` and is valid only while `j` lives.
  auto number = [&](const char* key) -> const Json* {
    auto it = j->find(key);
    return it != j->end() && it->is_number() ? &*it : nullptr;
  };
  if (const Json* v = number("issue")) d.issue = v->get<int64_t>();
  if (const Json* v = number("assignment")) d.assignment = v->get<int64_t>();
  if (const Json* v = number("duration_seconds"))
    d.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(v->get<double>()));
  return d;
}

namespace {

// Drops what follows the last newline: the part of a line whose write a
// crash cut short. Without this the next line would be glued to it.
Error dropTornTail(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  // Searches backwards in blocks of up to 4096 bytes. For 5000 bytes it reads 904 to 5000 first,
  // then 0 to 904 if no newline turned up.
  off_t end = st.st_size;
  char buf[4096];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(end - from), from);
    if (n < 0) return pathError("read", path, errno);
    if (n != end - from) return {};  // changed under us: leave it
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        // `i` counts the newline itself, so "abc\nde" gives keep = 4 and loses its last two bytes.
        const off_t keep = from + i;
        if (keep == st.st_size) return {};
        if (::ftruncate(fd, keep) != 0) return pathError("truncate", path, errno);
        return {};
      }
    }
    end = from;
  }
  // No newline anywhere: the whole file is one cut line, so it is emptied.
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return pathError("truncate", path, errno);
  return {};
}

}  // namespace

Result<std::unique_ptr<DecisionLog>> DecisionLog::open(const std::string& path) {
  // Read access is needed as well as write, because the tail check reads through the same
  // descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return wrapError("opening decision log: ", pathError("open", path, errno));
  // Until the DecisionLog exists nobody else owns the descriptor, so it must be closed on this
  // path.
  if (Error err = dropTornTail(fd, path)) {
    ::close(fd);
    return wrapError("opening decision log: ", err);
  }
  return std::unique_ptr<DecisionLog>(new DecisionLog(path, fd));
}

DecisionLog::~DecisionLog() { ::close(fd_); }

void DecisionLog::onDecision(const Decision& d) {
  const std::string line = decisionLogLine(d);
  // One write, and one at a time: with O_APPEND the kernel places the whole
  // line at the end, and a kill can then cut only the line in flight (its
  // tail is dropped at the next open), never splice two lines together.
  MutexLock lock(mu_);
  const ssize_t n = ::write(fd_, line.data(), line.size());
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  if (n == static_cast<ssize_t>(line.size())) {
    failing_ = false;
    return;
  }
  // Still the same run of failures, already warned about; a full write clears the flag.
  if (failing_) return;
  failing_ = true;
  warnLine(n < 0 ? "decision log " + path_ + ": " + errnoText(err)
                 : "decision log " + path_ + ": short write (disk full?)");
}

std::vector<Decision> readDecisionLogTail(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > maxTailBytes ? size - maxTailBytes : 0;
  in.seekg(from);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::vector<Decision> out;
  std::size_t pos = 0;
  // Skips to just after the first newline. If the block holds none, nothing is parsed.
  if (from > 0) {  // the first line read may be cut
    pos = text.find('\n');
    pos = pos == std::string::npos ? text.size() : pos + 1;
  }
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    // The length includes the newline, which the parser insists on.
    auto d = parseDecisionLogLine(std::string_view(text).substr(pos, end + 1 - pos));
    if (d.ok()) out.push_back(std::move(*d));
    pos = end + 1;
  }
  // Drops from the front, where the oldest are: 7 parsed with n = 5 loses the first 2.
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

DecisionHistory::DecisionHistory(std::size_t capacity, std::vector<Decision> seed) : capacity_(capacity) {
  // Seeding goes through the normal path, so the capacity holds here too: 5 seeds with capacity 3
  // leave the last 3.
  for (Decision& d : seed) onDecision(d);
}

void DecisionHistory::onDecision(const Decision& d) {
  MutexLock lock(mu_);
  items_.push_back(d);
  while (items_.size() > capacity_) items_.pop_front();
}

std::vector<Decision> DecisionHistory::recent() const {
  MutexLock lock(mu_);
  // Copies under the lock, in reverse, so callers can use the result while new decisions arrive.
  return {items_.rbegin(), items_.rend()};
}

}  // namespace fenno
