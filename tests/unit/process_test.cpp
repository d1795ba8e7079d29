/*
 * Runs real child programs through runProcess and checks what comes back: output streams, exit
 * status, start errors, the time limit, and the signal mask and descriptors a child inherits.
 * Cases where the child should start go through mustRunProcess, and exitStatusError then turns its
 * status into an error, or none on success. The last test covers reading a CPU quota and needs no
 * child.
 */
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/process.h"
#include "os/signals.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

// A failed start is recorded as a non-fatal failure and yields an empty result, so the caller's
// own checks still run.
ProcessResult mustRunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  Result<ProcessResult> r = runProcess(argv, options);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ProcessResult{};
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  ProcessResult r = mustRunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(exitStatusError(r).message(), "exit status 3");
  EXPECT_FALSE(exitStatusError(mustRunProcess({"true"})));
}

TEST(Process, FeedsStdinWhileReadingLargeOutputs) {
  // Both directions far beyond a pipe's buffer at once: any blocking order deadlocks.
  std::string input(1 << 20, 'i');
  ProcessOptions options;
  options.stdinData = input;
  // The child writes 1,000,000 bytes to stderr before cat reads any of the 1,048,576 bytes of
  // input, so the parent must drain stderr while its own write is still unfinished.
  ProcessResult r = mustRunProcess({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; cat"}, options);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, RunsInTheGivenDirectoryAndEnvironment) {
  test::TempDir dir;
  ProcessOptions options;
  options.dir = dir.path();
  // The given list replaces the parent's environment instead of adding to it, which is why HOME
  // prints as "unset".
  options.env = std::vector<std::string>{"FENNO_PROBE=hello", std::string("PATH=") + std::getenv("PATH")};
  ProcessResult r = mustRunProcess({"sh", "-c", "pwd; echo $FENNO_PROBE; echo ${HOME:-unset}"}, options);
  EXPECT_EQ(r.out, dir.path() + "\nhello\nunset\n");
}

TEST(Process, StartFailuresAreWordedLikeGo) {
  Result<ProcessResult> missing = runProcess({"fenno-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"fenno-no-such-program\": executable file not found in $PATH");

  Result<ProcessResult> badPath = runProcess({"/nonexistent/kubectl", "version"});
  ASSERT_FALSE(badPath.ok());
  EXPECT_EQ(badPath.error().message(), "fork/exec /nonexistent/kubectl: no such file or directory");

  ProcessOptions inMissingDir;
  inMissingDir.dir = "/nonexistent-dir";
  Result<ProcessResult> badDir = runProcess({"true"}, inMissingDir);
  ASSERT_FALSE(badDir.ok());
  EXPECT_EQ(badDir.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(Process, KillsAChildThatOverrunsItsTimeLimit) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  ProcessResult r = mustRunProcess({"sleep", "30"}, options);
  EXPECT_TRUE(r.timedOut);
  // A child ended by a signal has no exit code, so -1 stands in and the error names the signal.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(exitStatusError(r).message(), "signal: killed");
}

TEST(Process, ChildStartsWithCleanSignalsAndNoStrayDescriptors) {
  // Our descriptor without close-on-exec, as a server's accepted socket may be.
  int stray = ::dup2(::open("/dev/null", O_RDONLY), 100);
  ASSERT_EQ(stray, 100);
  // As in main: SIGTERM blocked in the parent.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);

  // Were the blocked mask inherited, the TERM would stay pending and the shell would print
  // "survived". Empty output shows both that the signal struck and that descriptor 100 was not
  // there.
  ProcessResult r = mustRunProcess(
      {"sh", "-c", "if [ -e /proc/$$/fd/100 ]; then echo leaked; fi; kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(exitStatusError(r).message(), "signal: terminated");
}

// A container's or a unit's CPU limit, as cgroup v2 writes it in cpu.max.
TEST(Process, CpuQuotaInWholeCpus) {
  // Quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, and 50000 / 100000
  // gives 1. No limit, unreadable text and a zero period all give 0.
  const std::pair<const char*, std::size_t> cases[] = {
      {"max 100000\n", 0},    {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000\n", 1},
      {"100000 100000\n", 1}, {"", 0},                 {"garbage", 0},       {"12x 100000", 0},
      {"100000 0", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpusOfQuota(text), want) << text;
  EXPECT_GE(usableCpus(), 1u);
}

}  // namespace
}  // namespace fenno
