#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fenno::test {

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the runner's variables
  std::string dir;                         // working directory; empty: ours
  std::string stdinData;
  std::chrono::milliseconds timeout{30000};  // then the child (only it, by PID) is killed
};

// A child started in the background whose output is collected as it comes.
class BackgroundProcess {
 public:
  enum class Stream { Stdout, Stderr, Either };

  // Starts argv with exactly the environment `env` (NAME=value entries).
  static std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::string& dir = "");
  // Kills the child if it still runs and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // The start error when the program couldn't be started (then nothing runs).
  const std::string& startError() const { return startError_; }

  // True once `text` has appeared in the stream (or the child ended first: false).
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                     Stream stream = Stream::Either);
  // The port a service announces on a line "<marker><port>" once that line
  // is whole (services bind port 0 and say what they got); 0 when the line
  // doesn't come in time.
  int announcedPort(std::string_view marker, std::chrono::milliseconds timeout);
  // True once something accepts connections on 127.0.0.1:port.
  bool waitForPort(int port, std::chrono::milliseconds timeout);
  // Sends a signal to the child while it is ours (not yet reaped).
  void signal(int sig);
  // Waits for the end (killing the child after `timeout`) and returns its
  // exit status with all output.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  std::string out() const;
  std::string err() const;

 private:
  BackgroundProcess() = default;
  void readLoop(int outFd, int errFd);
  bool reapNoHang();

  int pid_ = -1;
  std::string startError_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool readerDone_ = false;
  bool reaped_ = false;
  bool stopReading_ = false;
  RunResult status_;
};

// Runs argv with exactly the environment `env`.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options = {});

// Runs the fenno binary under test in a clean environment: PATH as ours,
// HOME a fresh temporary directory, SSL_CERT_FILE the test CA, TZ=UTC, no
// system configuration file; nothing else unless set.
class FennoRunner {
 public:
  FennoRunner();

  const TempDir& home() const { return home_; }
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void unsetEnv(const std::string& name) { env_.erase(name); }
  // The environment a run gets: ours plus `extra`.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                           const RunOptions& options = {}) const;

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
};

}  // namespace fenno::test
