#pragma once

// Stand-ins for what the Forgejo tools talk to: the Forgejo API over HTTPS
// (test CA), a `kubectl` that serves files of a pretend pod, and git
// working copies.

#include <map>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace fenno::test {

// The Forgejo REST API: a FakeHttpServer over HTTPS whose routes are written
// below /api/v1/.
class FakeForgejo {
 public:
  FakeForgejo();

  // "127.0.0.1:PORT", the value for --host.
  std::string host() const;
  FakeHttpServer& http() { return server_; }

  // apiPath without the /api/v1/ prefix: "repos/o/n/issues/1".
  void on(const std::string& method, const std::string& apiPath, FakeResponse response);
  // Answers by the raw query string; an unscripted query gets 404.
  void onQueries(const std::string& method, const std::string& apiPath, std::map<std::string, FakeResponse> byQuery);
  void onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // "GET /api/v1/repos/o/n/pulls?state=open&limit=20" per request, in order.
  std::vector<std::string> requestLines() const;

 private:
  FakeHttpServer server_;
};

// A `kubectl` first on PATH. Each call's argument vector is recorded; the
// call's last argument names a file of the pretend pod, which it prints (as
// `kubectl exec ... -- cat <path>` would), or it fails like a missing file.
class KubectlStub {
 public:
  KubectlStub();

  // The PATH to run with: the stub's directory, then ours.
  std::string pathEnv() const;
  // Stores `text` zstd-compressed (by the real zstd) at `podPath`.
  void putCompressed(const std::string& podPath, const std::string& text) const;
  void putRaw(const std::string& podPath, const std::string& bytes) const;
  // Argument vectors of the calls so far (without the program name).
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_;
};

// A git working copy in a temporary directory, with `origin` set to
// `originURL` unless that is empty. `dirName` names the working copy's own
// directory inside the temporary one (a slot worktree, say).
class GitWorkdir {
 public:
  explicit GitWorkdir(const std::string& originURL, const std::string& dirName = "repo");

  const std::string& path() const { return path_; }
  // Runs git in the working copy; a failure fails the test.
  std::string git(const std::vector<std::string>& args) const;
  // One empty commit on the current branch.
  void commit(const std::string& message = "init") const;

 private:
  TempDir dir_;
  std::string path_;
};

// The environment for the helper programs the tests run themselves.
std::vector<std::string> helperEnvironment(const std::string& home);

}  // namespace fenno::test
