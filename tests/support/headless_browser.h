#pragma once

// Debian's chromium, headless, on a page served on 127.0.0.1: the DOM
// after the page's scripts ran, or a screenshot. Each run gets a new empty
// profile, and every host name but 127.0.0.1 fails to resolve, so the
// browser talks to nothing else.

#include <chrono>
#include <string>

#include "support/process_runner.h"

namespace fenno::test {

struct BrowserRun {
  // Virtual time the page may run for before the DOM is taken: its timers
  // fire that much sooner than on a wall clock.
  std::chrono::milliseconds budget{0};
  std::string windowSize = "412,915";  // a phone
};

// The serialized DOM on standard output.
RunResult browserDumpDom(const std::string& url, const BrowserRun& how = {});
// Writes a PNG of the page to `png`.
RunResult browserScreenshot(const std::string& url, const std::string& png, const BrowserRun& how = {});

// Where tests keep what a person looks at afterwards (screenshots): in the
// build directory.
std::string testArtefactPath(const std::string& name);

}  // namespace fenno::test
