#pragma once

// Prometheus's own checker of the text exposition format.

#include <string>

#include "support/process_runner.h"

namespace fenno::test {

// `promtool check metrics` on `exposition`: exit code 0 and no output when
// the text parses and follows the naming rules.
RunResult promtoolCheckMetrics(const std::string& exposition);

// The value of one sample line ("name{labels} value"), or -1 when absent.
double metricValue(const std::string& exposition, const std::string& series);

}  // namespace fenno::test
