/*
 * Feeds metrics text to promtool through standard input, with PATH as its whole environment, and
 * picks single sample values out of such text.
 */
#include "support/promtool.h"

#include <cstdlib>
#include <sstream>

namespace fenno::test {

RunResult promtoolCheckMetrics(const std::string& exposition) {
  const char* path = std::getenv("PATH");
  return runProgram({"promtool", "check", "metrics"}, {std::string("PATH=") + (path ? path : "/usr/bin:/bin")},
                    {.stdinData = exposition});
}

double metricValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    // The space must follow directly: for "up", "up 1" gives 1 while "up_total 3" is passed over.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

}  // namespace fenno::test
