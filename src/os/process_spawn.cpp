// Starting children: PATH lookup, pipes and posix_spawn.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/files.h"
#include "os/process.h"

extern char** environ;

namespace fenno {

namespace {

bool isExecutableRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

void closePipeEnd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are close-on-exec; the child's end is dup2'ed onto
// 0, 1 or 2 by the spawn actions, which clears the flag there.
struct SpawnPipe {
  int read = -1;
  int write = -1;
  ~SpawnPipe() {
    closePipeEnd(read);
    closePipeEnd(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

Result<std::string> lookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  std::string path;
  if (const char* p = std::getenv("PATH")) path = p;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    size_t len = (end == std::string::npos ? path.size() : end) - start;
    std::string dir = len == 0 ? std::string(".") : path.substr(start, len);
    std::string candidate = fmt::format("{}/{}", dir, file);
    if (isExecutableRegularFile(candidate)) {
      if (candidate[0] != '/') {
        return makeError(
            fmt::format("exec: \"{}\": cannot run executable found relative to current directory", file));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return makeError(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return makeError("exec: no command");
  Result<std::string> path = lookPath(argv[0]);
  if (!path.ok()) return path.error();

  if (!options.dir.empty()) {
    struct stat st {};
    int err = ::stat(options.dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) return makeError(fmt::format("chdir {}: {}", options.dir, errnoText(err)));
  }

  SpawnPipe in, out, err;
  if ((options.pipeStdin && !in.open()) || (options.pipeStdout && !out.open()) ||
      (options.pipeStderr && !err.open())) {
    return makeError(fmt::format("pipe: {}", errnoText(errno)));
  }

  SpawnFileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(fa, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipeStdout) posix_spawn_file_actions_adddup2(fa, out.write, STDOUT_FILENO);
  if (options.pipeStderr) posix_spawn_file_actions_adddup2(fa, err.write, STDERR_FILENO);
  // Sockets and files of other threads may lack close-on-exec; the child
  // must not keep them (a server's connections, a listening socket).
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, options.dir.c_str());

  // The child starts with no blocked signals and default dispositions: our
  // main thread blocks SIGINT/SIGTERM and we ignore SIGPIPE.
  SpawnAttr attrs;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
  posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  char** envp = environ;
  if (options.env) {
    for (const std::string& e : *options.env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    envp = envs.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), fa, &attrs.attr, args.data(), envp);
  if (rc != 0) return makeError(fmt::format("fork/exec {}: {}", *path, errnoText(rc)));

  ChildProcess child;
  child.pid = pid;
  child.stdinFd = in.write;
  in.write = -1;
  child.stdoutFd = out.read;
  out.read = -1;
  child.stderrFd = err.read;
  err.read = -1;
  return child;
}

void setWaitStatus(ProcessResult& result, int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    result.exitCode = WEXITSTATUS(waitStatus);
    result.signal = 0;
    result.coreDumped = false;
  } else if (WIFSIGNALED(waitStatus)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(waitStatus);
    result.coreDumped = WCOREDUMP(waitStatus);
  }
}

void waitProcess(int pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  setWaitStatus(result, status);
}

}  // namespace fenno
