#pragma once

// The fenno binary in the background for the dispatcher's black-box tests,
// on the shared runner's clean environment (HOME a temporary directory).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fenno::test {

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& text);

class FennoProcess {
 public:
  // `env` is added to the runner's environment; the sanitizers' options of
  // the test itself are passed on too.
  FennoProcess(const test::FennoRunner& runner, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});

  std::string out() const { return p_->out(); }
  std::string err() const { return p_->err(); }
  // Waits until standard error contains `text`; false on timeout or exit.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return p_->waitForOutput(text, timeout, test::BackgroundProcess::Stream::Stderr);
  }
  // The port announced on standard error after `marker`; 0 if none came.
  int announcedPort(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return p_->announcedPort(marker, timeout);
  }
  void signal(int sig) { p_->signal(sig); }
  // The exit status; -1 when the process had to be killed or ended by a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    test::RunResult r = p_->wait(timeout);
    return r.timedOut ? -1 : r.exitCode;
  }
  int pid() const { return p_->pid(); }

 private:
  std::unique_ptr<test::BackgroundProcess> p_;
};

struct FennoResult {
  int status = -1;
  std::string out;
  std::string err;
};
FennoResult runFenno(const test::FennoRunner& runner, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

}  // namespace fenno::test
