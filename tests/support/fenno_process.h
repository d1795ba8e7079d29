#pragma once

// Runs the fenno binary in the background for black-box tests: chosen
// arguments and environment, output captured to files, signals, waiting.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fenno::fakes {

// A temporary directory removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& text);

class FennoProcess {
 public:
  // The environment is the test's own, without any token or credentials
  // variable and with HOME set to `home`, plus `env` (an empty value unsets).
  FennoProcess(std::vector<std::string> args, const std::string& home, std::map<std::string, std::string> env = {});
  ~FennoProcess();
  FennoProcess(const FennoProcess&) = delete;
  FennoProcess& operator=(const FennoProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard error contains `text`; false on timeout or exit.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  // The exit status (-1 on timeout, 128+N when killed by signal N).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  pid_t pid() const { return pid_; }

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

// Runs fenno to completion.
struct FennoResult {
  int status = -1;
  std::string out;
  std::string err;
};
FennoResult runFenno(std::vector<std::string> args, const std::string& home,
                     std::map<std::string, std::string> env = {});

}  // namespace fenno::fakes
