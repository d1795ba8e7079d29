#pragma once

// Shared set-up of the Forgejo tool tests: the API stand-in, the binary
// with a token in its environment, and checks of the process entry's error
// report.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_forgejo.h"
#include "support/process_runner.h"

namespace fenno::test {

class ForgejoToolsTest : public ::testing::Test {
 protected:
  ForgejoToolsTest() { fenno.setEnv("FORGEJO_TOKEN", "tok-123"); }

  // Runs fenno with `args` and --host pointing at the stand-in (placed
  // before a "--" that ends the flags).
  RunResult runAtHost(std::vector<std::string> args, const RunOptions& options = {}) const {
    auto end = std::find(args.begin(), args.end(), "--");
    args.insert(end, {"--host", forgejo.host()});
    return fenno.run(args, options);
  }

  static RunOptions inDir(const std::string& dir, const std::string& stdinData = "") {
    RunOptions o;
    o.dir = dir;
    o.stdinData = stdinData;
    return o;
  }

  FakeForgejo forgejo;
  FennoRunner fenno;
  // A directory that is no git working copy.
  TempDir plainDir;
};

// The run failed with `message`, reported as the process entry reports it:
// "Error: <message>" first, the bare message last; exit status 1.
inline ::testing::AssertionResult failedWith(const RunResult& r, const std::string& message) {
  if (r.exitCode != 1) return ::testing::AssertionFailure() << "exit " << r.exitCode << ", stderr: " << r.err;
  if (r.err.rfind("Error: " + message + "\n", 0) != 0 && r.err.find("\nError: " + message + "\n") == std::string::npos) {
    return ::testing::AssertionFailure() << "no \"Error: " << message << "\" line in: " << r.err;
  }
  const std::string tail = "\n" + message + "\n";
  if (r.err.size() < tail.size() || r.err.compare(r.err.size() - tail.size(), tail.size(), tail) != 0) {
    return ::testing::AssertionFailure() << "stderr does not end with the message: " << r.err;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult succeeded(const RunResult& r) {
  if (r.exitCode == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit " << r.exitCode << ", stderr: " << r.err;
}

}  // namespace fenno::test
