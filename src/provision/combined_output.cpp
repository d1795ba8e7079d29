#include "provision/combined_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "os/files.h"
#include "os/process.h"

extern char** environ;

namespace fenno {

namespace {

// Frees the spawn descriptors however the spawn ends.
struct combinedSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  combinedSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
  }
  ~combinedSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
  }
};

}  // namespace

combinedOutput runCombinedOutput(const std::vector<std::string>& argv) {
  combinedOutput result;
  if (argv.empty()) {
    result.err = makeError("exec: no command");
    return result;
  }
  auto path = lookPath(argv[0]);
  if (!path.ok()) {
    result.err = path.error();
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.err = makeError("pipe: " + errnoText(errno));
    return result;
  }

  combinedSpawnSetup setup;
  // One pipe behind both streams keeps the order in which they were written.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);
  // File actions run in the order added, so this must follow the two dup2 calls: by then the pipe
  // lives on as descriptors 1 and 2, and the higher numbers can go.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Our main thread blocks SIGINT/SIGTERM and we ignore SIGPIPE; the child
  // must start clean so that it can be interrupted like any program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attrs, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attrs, &defaults);
  posix_spawnattr_setflags(&setup.attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attrs, args.data(), environ);
  // Closed before the result is checked: while we hold a write end, the read loop below would
  // never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns the error number, so the text comes from rc and not from errno.
    result.err = makeError(fmt::format("fork/exec {}: {}", *path, errnoText(rc)));
    return result;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  ProcessResult status;
  waitProcess(pid, status);
  result.err = exitStatusError(status);
  return result;
}

}  // namespace fenno
