#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace fenno {

struct ProcessOptions {
  std::string stdinData;        // written to the child's standard input
  bool captureStdout = true;    // else inherited
  bool captureStderr = true;    // else inherited
  std::string dir;              // working directory; empty: ours
};

struct ProcessResult {
  int exitCode = 0;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the argument vector, no shell.
// A program that can't be started is an error worded like Go's
// (`exec: "kubectl": executable file not found in $PATH`); a non-zero exit
// is not an error here: callers judge exitCode (exitStatusError words it).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// "exit status N" (or "signal: killed"), as Go words a failed child.
Error exitStatusError(const ProcessResult& result);

}  // namespace fenno
