/*
 * Writes two bash scripts, `kubectl` and `kcadm.sh`, into a temporary directory and talks to them
 * only through files there. The setters drop files that the scripts look up at each call, so
 * behaviour can change between calls. The scripts in turn number their calls and leave one set of
 * files per call, which the getters read back. Nothing is held in memory, so the object must
 * outlive every process that may still use the stub.
 */
#include "support/stub_kubectl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/git_workdir.h"
#include "support/process_runner.h"

namespace fenno::test {

namespace {

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  std::string cur;
  // NUL cannot occur inside an argument, so spaces, newlines and empty arguments survive:
  // "a\0\0b\0" gives "a", "" and "b". A call without arguments reads as one empty string, because
  // printf still applies its format once.
  for (char c : data) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

std::vector<std::vector<std::string>> readCalls(const TempDir& dir, const std::string& prefix) {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1;; ++n) {
    std::string file = prefix + std::to_string(n) + ".args";
    // Calls are numbered without gaps from 1, so the first missing file marks the end.
    if (!std::filesystem::exists(dir.file(file))) break;
    calls.push_back(splitNul(dir.read(file)));
  }
  return calls;
}

}  // namespace

StubKubectl::StubKubectl() {
  const std::string d = dir_.path();
  // A missing count file reads as 0, which makes the first call number 1. The `bash -c` form is
  // tested before any snippet and replaces the shell through exec, so a snippet set for such a
  // call does not run. Snippets are sourced, not executed: they see "$@", $n and $dir, and their
  // own `exit` ends the call; otherwise it ends with status 0.
  std::string kubectl =
      "#!/bin/bash\n"
      "dir='" +
      d +
      "'\n"
      "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
      "echo \"$n\" > \"$dir/count\"\n"
      "printf '%s\\0' \"$@\" > \"$dir/call-$n.args\"\n"
      "readlink \"/proc/$$/fd/0\" > \"$dir/call-$n.stdin\"\n"
      // A child of bash starts with the mask bash itself was started with.
      "sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status > \"$dir/call-$n.sigblk\"\n"
      "if [ \"$1\" = -n ] && [ \"$3\" = exec ] && [ \"$5\" = -- ] && [ \"$6\" = bash ] && [ \"$7\" = -c ]; "
      "then\n"
      "  script=\"${8//\\/opt\\/bitnami\\/keycloak\\/bin\\/kcadm.sh/$dir/kcadm.sh}\"\n"
      "  KEYCLOAK_ADMIN_PASSWORD=\"$(cat \"$dir/pod-password\" 2>/dev/null)\" exec bash -c \"$script\"\n"
      "fi\n"
      "if [ -f \"$dir/body-$n\" ]; then source \"$dir/body-$n\"\n"
      "elif [ -f \"$dir/body-default\" ]; then source \"$dir/body-default\"\n"
      // With pod files, the last argument names the file to print.
      "elif [ -d \"$dir/pod\" ]; then\n"
      "  last=\"${!#}\"\n"
      "  if [ ! -f \"$dir/pod$last\" ]; then\n"
      "    echo \"cat: $last: No such file or directory\" >&2\n"
      "    echo \"command terminated with exit code 1\" >&2\n"
      "    exit 1\n"
      "  fi\n"
      "  exec cat \"$dir/pod$last\"\n"
      "fi\n"
      "exit 0\n";
  // Has a counter of its own, and the arguments are saved before a login can fail. The user id
  // comes from that counter: a login as call 1 followed by a create as call 2 prints 'u-2'.
  std::string kcadm =
      "#!/bin/bash\n"
      "dir='" + d + "'\n"
      "k=$(( $(cat \"$dir/kcadm-count\" 2>/dev/null || echo 0) + 1 ))\n"
      "echo \"$k\" > \"$dir/kcadm-count\"\n"
      "printf '%s\\0' \"$@\" > \"$dir/kcadm-$k.args\"\n"
      "if [ \"$1\" = config ]; then\n"
      "  if [ -f \"$dir/kcadm-login-fails\" ]; then\n"
      "    echo 'Invalid user credentials [invalid_grant]' >&2; exit 1\n"
      "  fi\n"
      "  echo 'Logging into http://localhost:8080 as user keycloak of realm master'\n"
      "elif [ \"$1\" = create ]; then\n"
      "  echo \"Created new user with id 'u-$k'\"\n"
      "fi\n"
      "exit 0\n";
  dir_.write("kubectl", kubectl);
  dir_.write("kcadm.sh", kcadm);
  ::chmod(dir_.file("kubectl").c_str(), 0755);
  ::chmod(dir_.file("kcadm.sh").c_str(), 0755);
}

std::string StubKubectl::pathWith(const std::string& restOfPath) const {
  // An empty PATH entry means the current directory, so no colon is added when nothing follows.
  return restOfPath.empty() ? dir() : dir() + ":" + restOfPath;
}

std::string StubKubectl::pathEnv() const {
  const char* path = std::getenv("PATH");
  return pathWith(path ? path : "/usr/bin:/bin");
}

// The directory's existence is the switch that the script tests.
void StubKubectl::servePodFiles() const { std::filesystem::create_directories(dir_.file("pod")); }

void StubKubectl::putRaw(const std::string& podPath, const std::string& bytes) const {
  // podPath must start with "/": "/etc/a" is stored as "pod/etc/a", the name the script forms from
  // the last argument. Storing a file also creates the directory and so turns serving on.
  dir_.write("pod" + podPath, bytes);
}

void StubKubectl::putCompressed(const std::string& podPath, const std::string& text) const {
  RunOptions opts;
  opts.stdinData = text;
  auto r = runProgram({"zstd", "-q", "-c", "-"}, helperEnvironment(dir_.path()), opts);
  // A failed ASSERT leaves only this function, so the test itself goes on without the file unless
  // it checks for the failure.
  ASSERT_EQ(r.exitCode, 0) << "zstd: " << r.err;
  putRaw(podPath, r.out);
}

void StubKubectl::setBody(int call, const std::string& snippet) { dir_.write("body-" + std::to_string(call), snippet); }

void StubKubectl::setDefaultBody(const std::string& snippet) { dir_.write("body-default", snippet); }

// The script reads it with $(cat ...), which drops trailing newlines; until it is set the variable
// is empty.
void StubKubectl::setPodPassword(const std::string& password) { dir_.write("pod-password", password); }

// Only the file's existence counts, so all later logins fail as well.
void StubKubectl::failKcadmLogin() { dir_.write("kcadm-login-fails", ""); }

std::vector<std::vector<std::string>> StubKubectl::calls() const { return readCalls(dir_, "call-"); }

std::string StubKubectl::stdinOf(int call) const {
  // Empty when the call was never made, since reading a missing file yields no text.
  std::string s = dir_.read("call-" + std::to_string(call) + ".stdin");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string StubKubectl::blockedSignalsOf(int call) const {
  std::string s = dir_.read("call-" + std::to_string(call) + ".sigblk");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::vector<std::string>> StubKubectl::kcadmCalls() const { return readCalls(dir_, "kcadm-"); }

}  // namespace fenno::test
