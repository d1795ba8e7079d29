/*
 * Checks the log helpers by pointing standard error at a file and matching what arrives, and
 * checks waitTerminationSignal by sending signals to the test's own thread. Both tests change
 * state that outlives them, the standard error descriptor and the signal mask, so each puts the
 * old value back.
 */
#include <atomic>
#include <csignal>
#include <regex>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "os/signals.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

// Runs `fn` with standard error pointed at a file and returns what it wrote.
template <class Fn>
std::string captureStderrOf(Fn fn) {
  test::TempDir dir;
  std::string path = dir.file("stderr");
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  return dir.read("stderr");
}

TEST(Log, WritesTimestampedLinesWithoutDoublingNewlines) {
  std::string got = captureStderrOf([] {
    logLine("dispatcher: listening on :18081");
    logLine("matrix sync: ok\n");
    warnLine("deregister failed: boom");
    stderrWrite("plain");
  });
  std::regex want(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d dispatcher: listening on :18081\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d matrix sync: ok\n"
      "warning: deregister failed: boom\n"
      "plain");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(Signals, WaitReturnsTheSignalOrStops) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  // Blocking has to come before the sends: a blocked SIGTERM stays pending until it is waited for,
  // while an unblocked one would end the test process.
  blockTerminationSignals();

  std::atomic<bool> stop{false};
  pthread_kill(pthread_self(), SIGTERM);
  EXPECT_EQ(waitTerminationSignal(stop), SIGTERM);
  pthread_kill(pthread_self(), SIGINT);
  EXPECT_EQ(waitTerminationSignal(stop), SIGINT);

  // With stop set and no signal left pending, the wait gives 0.
  stop = true;
  EXPECT_EQ(waitTerminationSignal(stop), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace fenno
