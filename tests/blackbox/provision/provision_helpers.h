#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.h"

namespace fenno::test {

// The error reached the user the one way errors do ("Error: msg", usage,
// then msg alone at the end), with nothing on standard output.
inline void expectProvisionFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.size() >= message.size() + 1 &&
              r.err.compare(r.err.size() - message.size() - 1, std::string::npos, message + "\n") == 0)
      << r.err;
}

inline std::string provisionPad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace fenno::test
