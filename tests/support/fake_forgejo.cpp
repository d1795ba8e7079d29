#include "support/fake_forgejo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "support/process_runner.h"

namespace fenno::test {

namespace {

std::string forgejoRoute(const std::string& apiPath) { return "/api/v1/" + apiPath; }

}  // namespace

FakeForgejo::FakeForgejo() : server_(FakeHttpServer::Mode::Https) {}

std::string FakeForgejo::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeForgejo::on(const std::string& method, const std::string& apiPath, FakeResponse response) {
  server_.on(method, forgejoRoute(apiPath), std::move(response));
}

void FakeForgejo::onQueries(const std::string& method, const std::string& apiPath,
                            std::map<std::string, FakeResponse> byQuery) {
  auto answers = std::make_shared<const std::map<std::string, FakeResponse>>(std::move(byQuery));
  server_.onHandler(method, forgejoRoute(apiPath), [answers](const RecordedRequest& req) {
    const auto it = answers->find(req.rawQuery);
    if (it == answers->end()) return FakeResponse::text(404, "no script for query " + req.rawQuery + "\n");
    return it->second;
  });
}

void FakeForgejo::onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler) {
  server_.onHandler(method, forgejoRoute(apiPath), std::move(handler));
}

std::vector<std::string> FakeForgejo::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& r : server_.requests()) {
    lines.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
  }
  return lines;
}

std::vector<std::string> helperEnvironment(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
          "LC_ALL=C"};
}

KubectlStub::KubectlStub() {
  const std::string script =
      "#!/bin/sh\n"
      "d='" + dir_.path() + "'\n"
      "n=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
      "n=$((n + 1))\n"
      "echo \"$n\" > \"$d/count\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/call.$n\"\n"
      "for last in \"$@\"; do :; done\n"
      "if [ ! -f \"$d/pod$last\" ]; then\n"
      "  echo \"cat: $last: No such file or directory\" >&2\n"
      "  echo \"command terminated with exit code 1\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "exec cat \"$d/pod$last\"\n";
  const auto path = dir_.write("bin/kubectl", script);
  ::chmod(path.c_str(), 0755);
}

std::string KubectlStub::pathEnv() const {
  const char* path = std::getenv("PATH");
  return dir_.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
}

void KubectlStub::putRaw(const std::string& podPath, const std::string& bytes) const {
  dir_.write("pod" + podPath, bytes);
}

void KubectlStub::putCompressed(const std::string& podPath, const std::string& text) const {
  RunOptions opts;
  opts.stdinData = text;
  auto r = runProgram({"zstd", "-q", "-c", "-"}, helperEnvironment(dir_.path()), opts);
  ASSERT_EQ(r.exitCode, 0) << "zstd: " << r.err;
  putRaw(podPath, r.out);
}

std::vector<std::vector<std::string>> KubectlStub::calls() const {
  std::vector<std::vector<std::string>> calls;
  const int count = std::atoi(dir_.read("count").c_str());
  for (int i = 1; i <= count; ++i) {
    const std::string raw = dir_.read("call." + std::to_string(i));
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(raw.substr(start, nul - start));
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

GitWorkdir::GitWorkdir(const std::string& originURL, const std::string& dirName) {
  path_ = dir_.file(dirName);
  ::mkdir(path_.c_str(), 0755);
  git({"init", "-q", "-b", "main"});
  if (!originURL.empty()) git({"remote", "add", "origin", originURL});
}

std::string GitWorkdir::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git", "-C", path_, "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv, helperEnvironment(dir_.path()));
  EXPECT_EQ(r.exitCode, 0) << "git " << args.front() << ": " << r.err;
  return r.out;
}

void GitWorkdir::commit(const std::string& message) const {
  git({"commit", "-q", "--allow-empty", "-m", message});
}

}  // namespace fenno::test
