/*
 * Starts child processes for tests and gathers their output, exit status and signal.
 * BackgroundProcess leaves a child running while a reader thread drains both pipes into strings;
 * waitForOutput and announcedPort sleep on a condition variable that this thread notifies. One
 * mutex guards the output, the reaping state and the stop flag. The child's end is noticed through
 * reapNoHang, and wait joins the reader before it returns the result. runProgram runs a command to
 * its end in one call, and FennoRunner supplies the fenno binary and a controlled environment to
 * both.
 */
#include "support/process_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process.h"
#include "support/net.h"

namespace fenno::test {

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env,
                                                            const std::string& dir) {
  std::unique_ptr<BackgroundProcess> p(new BackgroundProcess());
  SpawnOptions spawn;
  spawn.pipeStdout = true;
  spawn.pipeStderr = true;
  spawn.dir = dir;
  spawn.env = env;
  Result<ChildProcess> child = spawnProcess(argv, spawn);
  if (!child.ok()) {
    // Marked as finished from the start, so that wait() and waitForOutput() return at once and
    // signal() sends nothing.
    p->startError_ = child.error().message();
    p->readerDone_ = true;
    p->reaped_ = true;
    return p;
  }
  p->pid_ = child->pid;
  int outFd = child->stdoutFd;
  int errFd = child->stderrFd;
  // The thread holds a bare pointer, which stays valid because the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get(), outFd, errFd] { raw->readLoop(outFd, errFd); });
  return p;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    signal(SIGKILL);
    wait(std::chrono::seconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::readLoop(int outFd, int errFd) {
  int fds[2] = {outFd, errFd};
  while (fds[0] >= 0 || fds[1] >= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopReading_) break;
    }
    // A closed pipe is -1 here, which poll ignores. The 50 ms limit bounds how long a set
    // stopReading_ goes unnoticed.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int r = ::poll(p, 2, 50);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    cv_.notify_all();
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set last: from here on out_ and err_ no longer change, and waiters give up on text that hasn't
  // come.
  readerDone_ = true;
  cv_.notify_all();
}

bool BackgroundProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                      Stream stream) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = [&] {
    bool inOut = stream != Stream::Stderr && out_.find(text) != std::string::npos;
    bool inErr = stream != Stream::Stdout && err_.find(text) != std::string::npos;
    return inOut || inErr;
  };
  cv_.wait_for(lock, timeout, [&] { return found() || readerDone_; });
  // Checked again since the reader may have finished without the text, or with it in its last
  // bytes.
  return found();
}

int BackgroundProcess::announcedPort(std::string_view marker, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  int port = 0;
  auto found = [&] {
    for (const std::string* s : {&out_, &err_}) {
      const auto at = s->find(marker);
      // A read can end inside the number: "port=41" may be the start of "port=41873". Only a
      // newline after the marker shows that it is whole.
      if (at == std::string::npos || s->find('\n', at) == std::string::npos) continue;
      port = std::atoi(s->c_str() + at + marker.size());
      return true;
    }
    return false;
  };
  cv_.wait_for(lock, timeout, [&] { return found() || readerDone_; });
  return port;
}

bool BackgroundProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
  // Qualified, since the plain name would call this method again.
  return fenno::test::waitForPort(port, timeout);
}

void BackgroundProcess::signal(int sig) {
  // The lock is shared with reapNoHang, so the child can't be reaped between the check and the
  // kill.
  std::lock_guard<std::mutex> lock(mu_);
  // Once reaped, the PID may belong to someone else.
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool BackgroundProcess::reapNoHang() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ProcessResult pr;
    setWaitStatus(pr, status);
    status_.exitCode = pr.exitCode;
    status_.signal = pr.signal;
    reaped_ = true;
  } else if (r < 0 && errno == ECHILD) {
    // The child was already collected elsewhere and its status is lost, so exitCode stays -1.
    reaped_ = true;
  }
  return reaped_;
}

bool BackgroundProcess::running() { return !reapNoHang(); }

RunResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (!reapNoHang()) {
    if (!killed && std::chrono::steady_clock::now() >= until) {
      // Comes before the lock, since signal() takes the same non-recursive mutex. The loop then
      // goes on until the killed child is reaped.
      signal(SIGKILL);
      killed = true;
      std::lock_guard<std::mutex> lock(mu_);
      status_.timedOut = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output still in the pipes arrives shortly; a grandchild holding them
  // open is not waited for long.
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return readerDone_; });
    stopReading_ = true;
  }
  // Joined with mu_ released, because readLoop needs it to finish.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  RunResult result = status_;
  result.out = out_;
  result.err = err_;
  return result;
}

std::string BackgroundProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// options.env isn't read here: `env` is the whole environment, and FennoRunner merges the two
// beforehand. When the start fails, exitCode stays -1 and err holds the reason.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options) {
  ProcessOptions opts;
  opts.stdinData = options.stdinData;
  opts.dir = options.dir;
  opts.env = env;
  opts.timeout = options.timeout;
  RunResult result;
  Result<ProcessResult> r = runProcess(argv, opts);
  if (!r.ok()) {
    result.err = r.error().message();
    return result;
  }
  result.exitCode = r->exitCode;
  result.signal = r->signal;
  result.timedOut = r->timedOut;
  result.out = std::move(r->out);
  result.err = std::move(r->err);
  return result;
}

FennoRunner::FennoRunner() {
  const char* path = std::getenv("PATH");
  env_["PATH"] = path ? path : "/usr/bin:/bin";
  env_["HOME"] = home_.path();
  env_["SSL_CERT_FILE"] = testDataPath("tls/ca.pem");
  env_["TZ"] = "UTC";
  // The machine's /etc/fenno/config.yml is not the tests' business.
  env_["FENNO_SYSTEM_CONFIG"] = home_.file("no-system-config.yml");
}

std::vector<std::string> FennoRunner::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> all = env_;
  // Extra entries win, and the map keeps one entry per name: TZ=UTC with an extra TZ=CET gives
  // just TZ=CET.
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

RunResult FennoRunner::run(const std::vector<std::string>& args, const RunOptions& options) const {
  std::vector<std::string> argv{FENNO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, environment(options.env), options);
}

// Takes only env and dir from the options; a time limit is given to the returned process's wait().
std::unique_ptr<BackgroundProcess> FennoRunner::start(const std::vector<std::string>& args,
                                                      const RunOptions& options) const {
  std::vector<std::string> argv{FENNO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return BackgroundProcess::start(argv, environment(options.env), options.dir);
}

}  // namespace fenno::test
