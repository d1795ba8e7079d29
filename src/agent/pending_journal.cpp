#include "agent/pending_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/files.h"

namespace fenno {

namespace {

constexpr std::string_view header = "fenno-pending 1\n";

void appendRecord(std::string& out, std::string_view kind, std::string_view bytes) {
  out.append(kind).append(" ").append(std::to_string(bytes.size())).append("\n");
  out.append(bytes).append("\n");
}

// One record at `at`: its kind and bytes, moving `at` past it; false when
// what is there is no whole record.
bool readRecord(std::string_view data, std::size_t& at, std::string_view& kind, std::string_view& bytes) {
  const std::size_t nl = data.find('\n', at);
  if (nl == std::string_view::npos) return false;
  std::string_view line = data.substr(at, nl - at);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 == line.size() || line.size() - space > 20) return false;
  std::size_t n = 0;
  for (char c : line.substr(space + 1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t start = nl + 1;
  if (n > data.size() || start + n + 1 > data.size() || data[start + n] != '\n') return false;
  kind = line.substr(0, space);
  bytes = data.substr(start, n);
  at = start + n + 1;
  return true;
}

}  // namespace

JournalContents parseJournal(std::string_view data) {
  JournalContents out;
  if (data.empty()) return out;
  if (!data.starts_with(header)) {
    out.torn = true;
    return out;
  }
  std::size_t at = header.size();
  while (at < data.size()) {
    std::string_view kind, bytes;
    if (!readRecord(data, at, kind, bytes)) {
      out.torn = true;
      break;
    }
    if (kind == "state") {
      auto parsed = jsonParse(bytes);
      if (parsed.ok()) out.state = std::move(*parsed);
    } else if (kind == "body") {
      out.bodies.emplace_back(bytes);
    }
    // Other kinds come from a later version: skipped.
  }
  return out;
}

std::string encodeJournalBody(std::string_view body) {
  std::string out;
  appendRecord(out, "body", body);
  return out;
}

std::string encodeJournal(const Json& state, const std::deque<std::string>& bodies) {
  std::string out(header);
  appendRecord(out, "state", jsonEncode(state));
  for (const auto& b : bodies) appendRecord(out, "body", b);
  return out;
}

PendingJournal::~PendingJournal() {
  MutexLock lock(syncMu_);
  if (fd_ >= 0) ::close(fd_);
}

Result<JournalContents> PendingJournal::load() const {
  if (!enabled()) return JournalContents{};
  auto data = readOwnFile(path_);
  if (!data.ok()) {
    if (isNotExist(data.error())) return JournalContents{};
    return data.error();
  }
  return parseJournal(*data);
}

Error PendingJournal::reopenLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return pathError("open", path_, errno);
  if (Error err = checkOwnRegularFile(fd_, path_)) {
    ::close(fd_);
    fd_ = -1;
    return err;
  }
  return {};
}

Error PendingJournal::append(std::string_view body) {
  stage(body);
  return flushThrough(staged());
}

void PendingJournal::stage(std::string_view body) {
  if (!enabled()) return;
  MutexLock lock(stageMu_);
  const std::size_t before = staged_.size();
  appendRecord(staged_, "body", body);
  bytes_ += staged_.size() - before;
  stagedCount_++;
}

std::uint64_t PendingJournal::staged() const {
  MutexLock lock(stageMu_);
  return stagedCount_;
}

Error PendingJournal::flushThrough(std::uint64_t upTo) {
  if (!enabled()) return {};
  MutexLock lock(syncMu_);
  if (synced_ >= upTo) return {};
  std::uint64_t through = 0;
  {
    MutexLock staging(stageMu_);
    writing_.swap(staged_);
    through = stagedCount_;
  }
  if (fd_ < 0) {
    if (Error err = reopenLocked()) {
      writing_.clear();
      return err;
    }
  }
  std::string_view rest = writing_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      writing_.clear();
      return pathError("write", path_, e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  writing_.clear();
  if (::fdatasync(fd_) != 0) return pathError("sync", path_, errno);
  synced_ = through;
  return {};
}

Error PendingJournal::rewrite(const Json& state, const std::deque<std::string>& bodies) {
  if (!enabled()) return {};
  const std::string data = encodeJournal(state, bodies);
  // No flush may write staged records into the new file, nor the old file
  // be written while it is replaced.
  MutexLock lock(syncMu_);
  if (ReplaceError err = replaceFileAtomically(path_, data, ReplaceOptions{})) return err.error;
  {
    MutexLock staging(stageMu_);
    staged_.clear();
    synced_ = std::max(synced_, stagedCount_);  // the new file is on disk whole
  }
  bytes_ = data.size();
  return reopenLocked();
}

}  // namespace fenno
