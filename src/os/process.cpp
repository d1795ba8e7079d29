// Running a child to completion with its output captured.
#include "os/process.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/files.h"

namespace fenno {

namespace {

using Clock = std::chrono::steady_clock;

// After a timeout kill, how long we still read for output that a
// grandchild holding the pipes might never stop writing.
constexpr std::chrono::milliseconds kProcessDrainAfterKill{2000};

void ignoreSigpipeOnce() {
  // A child that exits without reading its stdin must not kill us.
  static std::once_flag once;
  // With the signal ignored, such a write fails with EPIPE instead. The setting holds for the
  // whole process, not just for this call.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The -1 marks the pipe as done: the loop in runProcess runs until all three are -1, and a second
// close does nothing.
void closeChildFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; false once the pipe is at its end or failed.
bool readChildPipe(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      // One read per call. The output pipes aren't made non-blocking here, so a second read could
      // block and keep runProcess from its other pipes and its deadline.
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

int msUntilDeadline(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative wait as no limit. Less than a millisecond left
  // counts as 0.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Starts the child, serves its pipes from one poll loop until they are all closed, then collects
// its exit status. A child that can't be started gives an error; one that fails or runs out of
// time still gives a result, with the output read so far.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ignoreSigpipeOnce();
  SpawnOptions spawn;
  spawn.pipeStdin = !options.stdinData.empty();
  spawn.pipeStdout = options.captureStdout;
  spawn.pipeStderr = options.captureStderr;
  spawn.dir = options.dir;
  spawn.env = options.env;
  Result<ChildProcess> started = spawnProcess(argv, spawn);
  if (!started.ok()) return started.error();
  ChildProcess child = *started;

  ProcessResult result;
  std::string_view pendingIn = options.stdinData;
  // A blocking write could deadlock: the child may be stuck writing output that we don't read
  // while we wait for it to take its input.
  if (child.stdinFd >= 0) ::fcntl(child.stdinFd, F_SETFL, O_NONBLOCK);

  // A timeout of zero or less means no limit.
  const bool limited = options.timeout.count() > 0;
  Clock::time_point deadline = Clock::now() + options.timeout;
  bool killed = false;

  // The pipes are polled together because a child blocks on whichever one is full; reading stdout
  // to its end first would hang on a child that fills stderr.
  while (child.stdinFd >= 0 || child.stdoutFd >= 0 || child.stderrFd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    // Closed pipes get no entry, so positions shift: once stdin is done, stdout sits at index 0.
    // -1 means not polled this round.
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (child.stdinFd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {child.stdinFd, POLLOUT, 0};
    }
    if (child.stdoutFd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {child.stdoutFd, POLLIN, 0};
    }
    if (child.stderrFd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {child.stderrFd, POLLIN, 0};
    }
    int waitMs = (limited || killed) ? msUntilDeadline(deadline) : -1;
    int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (killed) break;  // output held open by someone else: stop waiting
      ::kill(child.pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      // The deadline now limits the drain instead of the run; the next time it passes, the loop
      // ends.
      deadline = Clock::now() + kProcessDrainAfterKill;
      continue;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(child.stdinFd, pendingIn.data(), pendingIn.size());
      if (w > 0) pendingIn.remove_prefix(static_cast<size_t>(w));
      bool failed = w < 0 && errno != EINTR && errno != EAGAIN;
      // A child that stops reading (EPIPE) simply doesn't get the rest.
      if (pendingIn.empty() || failed) closeChildFd(child.stdinFd);
    }
    // Any event leads to a read, not just POLLIN: poll also reports POLLHUP and POLLERR unasked,
    // and the read then finds the remaining data or the end.
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !readChildPipe(child.stdoutFd, result.out))
      closeChildFd(child.stdoutFd);
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !readChildPipe(child.stderrFd, result.err))
      closeChildFd(child.stderrFd);
  }
  closeChildFd(child.stdinFd);
  closeChildFd(child.stdoutFd);
  closeChildFd(child.stderrFd);

  if (limited && !killed) {
    // The pipes closed, but the child may still run: keep the time limit.
    int status = 0;
    while (true) {
      // WNOHANG returns 0 while the child runs, so the deadline is looked at about every 5 ms.
      pid_t r = ::waitpid(child.pid, &status, WNOHANG);
      if (r == child.pid) {
        setWaitStatus(result, status);
        // The child is already reaped here, so waitProcess below must not wait for it again.
        return result;
      }
      if (r < 0 && errno != EINTR) return result;
      if (msUntilDeadline(deadline) == 0) {
        ::kill(child.pid, SIGKILL);
        result.timedOut = true;
        break;
      }
      ::usleep(5000);
    }
  }
  // Waits without a limit: either none was set or the child has been sent SIGKILL.
  waitProcess(child.pid, result);
  return result;
}

Error exitStatusError(const ProcessResult& result) {
  // The signal is looked at first, so a killed child is reported by its signal whatever exitCode
  // holds.
  if (result.signal != 0) {
    std::string name = strsignal(result.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string msg = "signal: " + name;
    if (result.coreDumped) msg += " (core dumped)";
    return makeError(msg);
  }
  if (result.exitCode != 0) return makeError("exit status " + std::to_string(result.exitCode));
  return Error();
}

std::size_t cpusOfQuota(std::string_view cpuMax) {
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  auto number = [](std::string_view text) -> uint64_t {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The digits must fill the text, so "max" and malformed numbers become 0, which the caller
    // reads as no limit.
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
  };
  const uint64_t quota = number(cpuMax.substr(0, space));
  const uint64_t period = number(cpuMax.substr(space + 1));
  if (quota == 0 || period == 0) return 0;  // "max", or unreadable
  // Rounds up, so that a fraction of a CPU counts as one: "150000 100000" gives 249999 / 100000 =
  // 2, and "50000 100000" gives 1.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

namespace {

// This process's cgroup v2 CPU limit in whole CPUs; 0 for none.
std::size_t cgroupCpuLimit() {
  std::string dir = "/sys/fs/cgroup";
  if (auto own = readWholeFile("/proc/self/cgroup"); own.ok()) {
    // "0::/system.slice/fenno.service" on the unified hierarchy.
    const auto at = own->find("0::");
    // The match must start a line; the "0::" inside "10::/x" doesn't count.
    if (at != std::string::npos && (at == 0 || (*own)[at - 1] == '\n')) {
      const auto end = own->find('\n', at);
      // Skips the three characters of "0::" and stops before the newline: "0::/a\n" adds "/a".
      dir += own->substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    }
  }
  auto cpuMax = readWholeFile(dir + "/cpu.max");
  if (!cpuMax.ok()) cpuMax = readWholeFile("/sys/fs/cgroup/cpu.max");  // a container sees its own at the root
  return cpuMax.ok() ? cpusOfQuota(*cpuMax) : 0;
}

}  // namespace

std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t n = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  const std::size_t limit = cgroupCpuLimit();
  // The quota can only lower the count, and the result is at least 1, even when the affinity mask
  // can't be read.
  return limit > 0 && limit < n ? limit : n;
}

}  // namespace fenno
