/*
 * Starts the binary through the shared runner with the test's sanitizer options added, either in
 * the background or, with runFenno(), up to its exit. Two small helpers read and write whole
 * files.
 */
#include "support/fenno_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fenno::test {
namespace {

std::map<std::string, std::string> withSanitizerOptions(std::map<std::string, std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    // A value given by the caller wins: with ASAN_OPTIONS already in env, the one from the test's
    // own environment is ignored.
    if (v != nullptr && env.count(name) == 0) env[name] = v;
  }
  return env;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void writeFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

FennoProcess::FennoProcess(const test::FennoRunner& runner, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  test::RunOptions options;
  options.env = withSanitizerOptions(env);
  p_ = runner.start(args, options);
}

FennoResult runFenno(const test::FennoRunner& runner, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  FennoProcess p(runner, args, env);
  // Waits before collecting the output, which could still be growing earlier. Status is -1 if the
  // 30 seconds run out.
  int status = p.wait(std::chrono::seconds(30));
  return FennoResult{status, p.out(), p.err()};
}

}  // namespace fenno::test
