#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenno {

struct ProcessOptions {
  std::string stdinData;      // written to the child's standard input
  bool captureStdout = true;  // else inherited
  bool captureStderr = true;  // else inherited
  std::string dir;            // working directory; empty: ours
  // The child's whole environment as NAME=value entries; unset: ours.
  std::optional<std::vector<std::string>> env;
  // Above zero: the child is killed (SIGKILL, by its PID) when it runs longer.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exitCode = 0;  // -1 when killed by a signal
  int signal = 0;    // the signal that ended the child, else 0
  bool coreDumped = false;
  bool timedOut = false;  // killed because options.timeout passed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the argument vector, no shell.
// A program that can't be started is an error worded like Go's
// (`exec: "kubectl": executable file not found in $PATH`); a non-zero exit
// is not an error here: callers judge exitCode (exitStatusError words it).
// Both output pipes are read together, so a chatty child never blocks.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// "exit status N" (or "signal: killed"), as Go words a failed child; no
// error for a clean exit.
Error exitStatusError(const ProcessResult& result);

// Lower level: start a child without waiting for it, for callers that
// stream its output. The child gets a clean signal mask and default signal
// dispositions, and inherits no descriptor but 0, 1 and 2.
struct SpawnOptions {
  bool pipeStdin = false;   // else /dev/null
  bool pipeStdout = false;  // else inherited
  bool pipeStderr = false;  // else inherited
  std::string dir;
  std::optional<std::vector<std::string>> env;
};

struct ChildProcess {
  int pid = -1;
  // Our ends of the pipes (close-on-exec), -1 when not piped. The caller
  // closes them.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Go's exec.LookPath: the program's path, searched on PATH unless it holds a "/".
Result<std::string> lookPath(const std::string& file);
// Fills exitCode, signal and coreDumped from a waitpid status.
void setWaitStatus(ProcessResult& result, int waitStatus);
// Reaps the child (retrying on EINTR) and fills the exit fields.
void waitProcess(int pid, ProcessResult& result);

// The CPUs this process may use: its affinity mask (as taskset or a
// cpuset sets it), lowered by its cgroup's CPU quota (a container's or a
// unit's CPU limit), at least 1.
std::size_t usableCpus();
// The whole CPUs a cgroup v2 `cpu.max` ("QUOTA PERIOD", or "max PERIOD")
// allows, rounded up; 0 when it sets no limit or can't be read.
std::size_t cpusOfQuota(std::string_view cpuMax);

}  // namespace fenno
