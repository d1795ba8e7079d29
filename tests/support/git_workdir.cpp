/*
 * Builds a throwaway repository and runs git in it with a fixed identity and a small environment,
 * so the developer's own git settings do not change results.
 */
#include "support/git_workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/process_runner.h"

namespace fenno::test {

std::vector<std::string> helperEnvironment(const std::string& home) {
  const char* path = std::getenv("PATH");
  // HOME and GIT_CONFIG_NOSYSTEM shut out the user's and the system's git configuration; LC_ALL=C
  // keeps messages untranslated.
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
          "LC_ALL=C"};
}

GitWorkdir::GitWorkdir(const std::string& originURL, const std::string& dirName) {
  path_ = dir_.file(dirName);
  ::mkdir(path_.c_str(), 0755);
  // Names the branch here, so it does not depend on git's default.
  git({"init", "-q", "-b", "main"});
  if (!originURL.empty()) git({"remote", "add", "origin", originURL});
}

std::string GitWorkdir::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {
      "git", "-C", path_, "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv, helperEnvironment(dir_.path()));
  // EXPECT does not end the test: the output is still returned after a failure. args must not be
  // empty, as front() is read.
  EXPECT_EQ(r.exitCode, 0) << "git " << args.front() << ": " << r.err;
  return r.out;
}

void GitWorkdir::commit(const std::string& message) const {
  git({"commit", "-q", "--allow-empty", "-m", message});
}

}  // namespace fenno::test
