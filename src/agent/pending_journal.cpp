#include "agent/pending_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "os/files.h"

namespace fenno {

namespace {

constexpr std::string_view header = "fenno-pending 1\n";
// Zeros written ahead of the records, at a rewrite and whenever the records
// reach them: each step costs one sync that changes the file's size
// (about 0.6 ms here), shared by a few thousand records.
constexpr std::size_t tailStep = std::size_t{256} << 10;
constexpr std::size_t pageSize = 4096;  // also the block a write past the page cache is made of

constexpr std::array<std::uint32_t, 256> crcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; i++) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;  // CRC-32C
    t[i] = c;
  }
  return t;
}();

#if defined(__x86_64__)
// The CPU's own CRC-32C instruction (SSE 4.2) where it has one: the table
// loop was ~3% of the listener's CPU, on its event loop.
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(std::string_view bytes) {
  std::uint64_t c = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  auto d = static_cast<std::uint32_t>(c);
  for (; i < bytes.size(); i++) d = __builtin_ia32_crc32qi(d, static_cast<unsigned char>(bytes[i]));
  return d ^ 0xFFFFFFFFu;
}
#endif

std::uint32_t crc32c(std::string_view bytes) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return crc32cInstruction(bytes);
#endif
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::array<char, 8> hex8(std::uint32_t v) {
  std::array<char, 8> out{};
  for (int i = 7; i >= 0; i--, v >>= 4) out[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 0xF];
  return out;
}

void appendRecord(std::string& out, std::string_view kind, std::string_view bytes) {
  const std::size_t start = out.size();
  out.append(kind).append(" ").append(std::to_string(bytes.size())).append("\n");
  out.append(bytes).append("\n");
  const auto sum = hex8(crc32c(std::string_view(out).substr(start)));
  out.append("sum 8\n").append(sum.data(), sum.size()).append("\n");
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

// The sum record at `at` when it matches `record`, moving `at` past it.
bool readSum(std::string_view data, std::size_t& at, std::string_view record) {
  std::size_t next = at;
  std::string_view kind, bytes;
  if (!readRecord(data, next, kind, bytes) || kind != "sum") return false;
  const auto want = hex8(crc32c(record));
  if (bytes != std::string_view(want.data(), want.size())) return false;
  at = next;
  return true;
}

Error writeAllAt(int fd, std::string_view data, std::size_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// The file's size for `used` bytes of records: at least a step of zeros
// past them, in whole pages.
std::size_t sizeFor(std::size_t used) { return (used + tailStep + pageSize - 1) / pageSize * pageSize; }

}  // namespace

JournalContents parseJournal(std::string_view data) {
  JournalContents out;
  if (data.empty()) return out;
  if (!data.starts_with(header)) {
    out.torn = true;
    return out;
  }
  std::size_t at = header.size();
  bool first = true;
  bool summed = false;
  while (at < data.size()) {
    // The zeros written ahead of records: the end.
    if (data[at] == '\0' && data.find_first_not_of('\0', at) == std::string_view::npos) break;
    const std::size_t start = at;
    std::string_view kind, bytes;
    bool whole = readRecord(data, at, kind, bytes);
    if (whole && (first || summed)) {
      const bool hasSum = readSum(data, at, data.substr(start, at - start));
      if (first) summed = hasSum;
      whole = hasSum || !summed;
    }
    if (!whole) {
      out.torn = true;
      break;
    }
    first = false;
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
  closeLocked();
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

void PendingJournal::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PendingJournal::AlignedFree::operator()(char* p) const { ::operator delete[](p, std::align_val_t(pageSize)); }

Error PendingJournal::reopenLocked() {
  closeLocked();
  constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), flags | O_DIRECT);
  if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path_.c_str(), flags);  // a file system without it
  if (fd_ < 0) return pathError("open", path_, errno);
  if (Error err = checkOwnRegularFile(fd_, path_)) {
    closeLocked();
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
  // Only a rewrite knows where the records end.
  if (fd_ < 0) {
    writing_.clear();
    return pathError("write", path_, EBADF);
  }
  // Whole blocks from the one end_ is in: the records before end_ in it
  // again, the new ones, zeros to the block's end, or, when the records
  // reach the zeros' end, a step of zeros more.
  const std::size_t from = end_ - last_.size();
  const std::size_t end = end_ + writing_.size();
  const std::size_t size = end > size_ ? sizeFor(end) : size_;
  const std::size_t to = end > size_ ? size : (end + pageSize - 1) / pageSize * pageSize;
  if (blocksSize_ < to - from) {
    blocksSize_ = std::max(to - from, tailStep + 2 * pageSize);
    blocks_.reset(new (std::align_val_t(pageSize)) char[blocksSize_]);
  }
  char* out = blocks_.get();
  std::memcpy(out, last_.data(), last_.size());
  std::memcpy(out + last_.size(), writing_.data(), writing_.size());
  std::memset(out + (end - from), 0, to - end);
  writing_.clear();
  if (Error err = writeAllAt(fd_, std::string_view(out, to - from), from, path_)) {
    closeLocked();  // until the rewrite, which knows where records end
    return err;
  }
  const std::size_t endBlock = end / pageSize * pageSize;
  last_.assign(out + (endBlock - from), end - endBlock);
  end_ = end;
  size_ = size;
  if (::fdatasync(fd_) != 0) {
    const int e = errno;
    closeLocked();
    return pathError("sync", path_, e);
  }
  synced_ = through;
  return {};
}

Error PendingJournal::rewrite(const Json& state, const std::deque<std::string>& bodies) {
  if (!enabled()) return {};
  std::string data = encodeJournal(state, bodies);
  const std::size_t used = data.size();
  data.resize(sizeFor(used), '\0');
  // No flush may write staged records into the new file, nor the old file
  // be written while it is replaced.
  MutexLock lock(syncMu_);
  // The records hold slot tokens: the file is the owner's alone, whatever
  // mode an earlier one had.
  if (ReplaceError err = replaceFileAtomically(path_, data, ReplaceOptions{.keptModeBits = 0700})) {
    closeLocked();  // the records staged since are in neither file
    return err.error;
  }
  {
    MutexLock staging(stageMu_);
    staged_.clear();
    synced_ = std::max(synced_, stagedCount_);  // the new file is on disk whole
  }
  bytes_ = used;
  end_ = used;
  size_ = data.size();
  last_.assign(data, used / pageSize * pageSize, used % pageSize);
  return reopenLocked();
}

}  // namespace fenno
