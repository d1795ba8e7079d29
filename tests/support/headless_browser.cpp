/*
 * Runs chromium once per call through runBrowser, which builds the arguments and a small
 * environment and waits for the program to end. The two public functions differ only in the mode
 * flag they pass, a DOM dump or a screenshot. Nothing is shared between runs, since profile,
 * config and cache all lie in a temporary directory made for that call.
 */
#include "support/headless_browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/temp_dir.h"

namespace fenno::test {

namespace {

RunResult runBrowser(const std::string& url, const std::string& mode, const BrowserRun& how) {
  // Must outlive runProgram, because HOME and the browser's directories point into it.
  TempDir profile;
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                   "--user-data-dir=" + profile.file("profile"),
                                   "--window-size=" + how.windowSize,
                                   mode};
  // The sandbox refuses to start as root; only then is it turned off.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  // A zero budget leaves the flag out; 1500 ms gives --virtual-time-budget=1500.
  if (how.budget.count() > 0) argv.push_back("--virtual-time-budget=" + std::to_string(how.budget.count()));
  argv.push_back(url);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                  "HOME=" + profile.path(), "XDG_CONFIG_HOME=" + profile.file("config"),
                                  "XDG_CACHE_HOME=" + profile.file("cache"), "TZ=UTC"};
  return runProgram(argv, env, {.timeout = std::chrono::seconds(60)});
}

}  // namespace

RunResult browserDumpDom(const std::string& url, const BrowserRun& how) { return runBrowser(url, "--dump-dom", how); }

RunResult browserScreenshot(const std::string& url, const std::string& png, const BrowserRun& how) {
  return runBrowser(url, "--screenshot=" + png, how);
}

std::string testArtefactPath(const std::string& name) {
  // The directory comes from a build-time macro. The mkdir result is ignored, so an existing
  // directory is fine, but missing parents are not created.
  const std::string dir = FENNO_TEST_ARTEFACTS;
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + name;
}

}  // namespace fenno::test
