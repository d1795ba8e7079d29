#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fenno::test {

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
