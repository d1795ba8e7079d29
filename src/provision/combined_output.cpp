#include "provision/combined_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace fenno {

namespace {

Error spawnFailure(const std::string& program, int code) {
  if (code == ENOENT && program.find('/') == std::string::npos) {
    return makeError(fmt::format("exec: {}: executable file not found in $PATH", quote(program)));
  }
  return makeError(fmt::format("fork/exec {}: {}", program, errnoText(code)));
}

}  // namespace

combinedOutput runCombinedOutput(const std::vector<std::string>& argv) {
  combinedOutput result;
  if (argv.empty()) {
    result.err = makeError("exec: no command");
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.err = makeError("pipe: " + errnoText(errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.err = spawnFailure(argv[0], rc);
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

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = makeError("wait: " + errnoText(errno));
      return result;
    }
  }
  ProcessResult pr;
  if (WIFEXITED(status)) {
    pr.exitCode = WEXITSTATUS(status);
  } else {
    pr.exitCode = -1;
  }
  if (pr.exitCode != 0) {
    if (WIFSIGNALED(status)) {
      // Go words signals in lower case ("signal: killed").
      std::string name = strsignal(WTERMSIG(status));
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      result.err = makeError("signal: " + name);
    } else {
      result.err = exitStatusError(pr);
    }
  }
  return result;
}

}  // namespace fenno
