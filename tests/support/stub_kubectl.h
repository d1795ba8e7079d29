#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fenno::test {

// The one `kubectl` stand-in, in a directory of its own (put it first on
// PATH). Each call records its argument vector and what its standard input
// is, then runs a bash snippet that the test scripted (per call number, else
// the default). Without a snippet, a stub that serves pod files takes the
// call's last argument as a file of the pretend pod, which it prints (as
// `kubectl exec ... -- cat <path>` would) or fails like a missing file;
// otherwise it exits 0 silently. Calls of the form
// `kubectl -n NS exec WORKLOAD -- bash -c SCRIPT` run SCRIPT through a real
// `bash -c` instead, as the pod would, with KEYCLOAK_ADMIN_PASSWORD set and
// Keycloak's admin tool path pointing at a recording `kcadm.sh` stand-in.
class StubKubectl {
 public:
  StubKubectl();

  // The directory holding `kubectl`.
  const std::string& dir() const { return dir_.path(); }
  // PATH value with the stub first and the rest of `restOfPath` after it.
  std::string pathWith(const std::string& restOfPath) const;
  // The same with this process's PATH after the stub.
  std::string pathEnv() const;

  // Serve the pretend pod's files (none yet: every call fails as for a
  // missing file).
  void servePodFiles() const;
  // Files of the pretend pod: stored as given, or zstd-compressed (by the
  // real zstd).
  void putRaw(const std::string& podPath, const std::string& bytes) const;
  void putCompressed(const std::string& podPath, const std::string& text) const;

  // Bash snippet for call n (1-based) / for every call without its own.
  // "$@" holds the arguments.
  void setBody(int call, const std::string& snippet);
  void setDefaultBody(const std::string& snippet);

  // The value of KEYCLOAK_ADMIN_PASSWORD inside the fake pod.
  void setPodPassword(const std::string& password);
  // Makes `kcadm.sh config credentials` fail as a refused login does.
  void failKcadmLogin();

  std::vector<std::vector<std::string>> calls() const;
  // What standard input call n had ("/dev/null", "pipe:[...]", ...).
  std::string stdinOf(int call) const;
  // The blocked-signal mask call n started with (SigBlk of /proc, in hex).
  std::string blockedSignalsOf(int call) const;
  std::vector<std::vector<std::string>> kcadmCalls() const;

 private:
  TempDir dir_;
};

}  // namespace fenno::test
