/*
 * Builds each log or warning line completely in memory, then sends it straight to the descriptor
 * with write(2), past any stdio buffering. logLine and warnLine both end in stderrWrite, which
 * holds that stream's mutex until the last byte is out or the write fails. Standard output has a
 * mutex of its own, so writers of one stream don't wait for the other.
 */
#include "base/log.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

#include "base/time.h"

namespace fenno {

namespace {

// One lock per stream keeps lines of different threads apart even when a
// write comes back partial.
std::mutex& stderrMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& stdoutMutex() {
  static std::mutex mu;
  return mu;
}

void writeAllToFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // After a partial write the loop goes on behind the n bytes already taken.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string logTimestamp() { return formatLogTimestamp(Time::now()) + " "; }

std::string asLogLine(std::string prefix, std::string_view message) {
  prefix.append(message);
  // The empty test comes first because back() on an empty string is undefined.
  if (prefix.empty() || prefix.back() != '\n') prefix.push_back('\n');
  return prefix;
}

}  // namespace

void logLine(std::string_view message) { stderrWrite(asLogLine(logTimestamp(), message)); }

void warnLine(std::string_view message) { stderrWrite(asLogLine("warning: ", message)); }

void stderrWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(stderrMutex());
  writeAllToFd(STDERR_FILENO, text);
}

void stdoutWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(stdoutMutex());
  writeAllToFd(STDOUT_FILENO, text);
}

}  // namespace fenno
