#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace fenno {

struct combinedOutput {
  std::string output;  // standard output and standard error, in the order written
  Error err;           // failure to start, or the non-zero exit ("exit status 1")
};

// Runs argv[0] (found on PATH) with standard input from /dev/null and both
// output streams on one pipe, and waits for it to end.
combinedOutput runCombinedOutput(const std::vector<std::string>& argv);

}  // namespace fenno
