/*
 * Asks git for the origin URL and the current branch, and reduces the URL to owner/name. Both
 * queries use one runner that turns a nonzero exit into an error, while the URL parser works on
 * text alone.
 */
#include "forgejo/remote.h"

#include <algorithm>
#include <vector>

#include "os/process.h"
#include "base/text.h"

namespace fenno {

namespace {

// Runs git with `args` and returns its standard output; git's own error
// output is not shown.
Result<std::string> runGitOutput(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.captureStdout = true;
  opts.captureStderr = true;
  auto res = runProcess(args, opts);
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) return exitStatusError(*res);
  return std::move(res->out);
}

}  // namespace

Result<std::string> repoFromRemoteURL(std::string_view remoteURL) {
  // Git ends its output with a newline, which has to go before the `.git` suffix can match.
  std::string url = trimSpace(remoteURL);
  if (url.size() >= 4 && hasSuffix(url, ".git")) url.resize(url.size() - 4);
  const auto fail = [&] { return makeError("cannot parse repo from remote URL " + quote(url)); };

  const auto lastSlash = url.rfind('/');
  if (lastSlash == std::string::npos) return fail();
  const std::string name = url.substr(lastSlash + 1);
  const std::string head = url.substr(0, lastSlash);

  std::string repo;
  if (head.find(':') != std::string::npos && head.find('/') == std::string::npos) {
    // scp form: user@host:owner/name
    repo = head.substr(head.rfind(':') + 1) + "/" + name;
  } else {
    const auto parts = split(url, "/");
    // A slash was found above, so there are at least two parts.
    repo = parts[parts.size() - 2] + "/" + parts.back();
  }
  if (std::count(repo.begin(), repo.end(), '/') != 1) return fail();
  return repo;
}

Result<std::string> repoFromGitRemote() {
  auto out = runGitOutput({"git", "remote", "get-url", "origin"});
  // A missing origin and a directory outside a repository both end here, since git exits nonzero
  // for them.
  if (!out.ok()) return wrapError("git remote get-url origin: ", out.error());
  return repoFromRemoteURL(*out);
}

Result<std::string> currentGitBranch() {
  auto out = runGitOutput({"git", "branch", "--show-current"});
  if (!out.ok()) return out.error();
  return trimSpace(*out);
}

}  // namespace fenno
