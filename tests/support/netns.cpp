/*
 * Runs a gtest test again in a network namespace of its own and offers what it needs there: a
 * loopback device with an added address and a raw HTTP client. runInOwnNetns is the switch:
 * outside, it starts this test binary under `unshare`, filtered to the current test, and judges
 * the child's result; inside, it calls the body. An environment variable holding the parent's
 * namespace identity tells the two apart. A body that connects from an added address must call
 * setUpNetnsLoopback before rawGet or rawRequest.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace fenno::test {

namespace {

constexpr const char* kNetnsVar = "FENNO_TEST_IN_OWN_NETNS";

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Drops the marker variable, so that the entry rerunInOwnNetns appends is the only one. The
// comparison includes the "=", so a longer name with the same start is kept.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  const std::string own = std::string(kNetnsVar) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, own.size()) != own) env.emplace_back(*e);
  }
  return env;
}

// Changing the loopback device needs privilege in the namespace. Root has it already; for others
// `-r` adds a user namespace that maps them to root.
std::vector<std::string> unshareCommand() {
  if (::geteuid() == 0) return {"unshare", "-n"};
  return {"unshare", "-r", "-n"};
}

// The identity of this process's network namespace.
std::string netnsId() {
  // stat follows the link to the namespace itself, whose device and inode numbers together tell it
  // from other namespaces, as in "4:1234". Empty when stat fails.
  struct stat st {};
  if (::stat("/proc/self/ns/net", &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

bool insideOwnNetns() {
  // The parent names its own namespace: a child that finds itself still in
  // it (run by hand with the variable set) must not touch the host's lo.
  const char* parent = std::getenv(kNetnsVar);
  if (parent == nullptr || *parent == '\0') return false;
  const std::string self = netnsId();
  return !self.empty() && self != parent;
}

NetnsRun rerunInOwnNetns() {
  NetnsRun out;
  std::vector<std::string> probe = unshareCommand();
  probe.emplace_back("true");
  RunResult p = runProgram(probe, currentEnvironment());
  // The trial run of `true` separates a machine that allows no namespaces (skip) from a test that
  // fails inside one. A failed start ends here too, since runProgram then leaves exitCode at -1.
  if (p.exitCode != 0) {
    out.skipReason = "no network namespace can be made here (" + probe[0] + " " + probe[1] +
                     "): " + (p.err.empty() ? "exit status " + std::to_string(p.exitCode) : p.err);
    return out;
  }
  // Null outside a running test, so this must be called from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = unshareCommand();
  // Our own path: /proc/self/exe in unshare's argv would name unshare.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    out.skipReason = errnoText("readlink /proc/self/exe");
    return out;
  }
  argv.emplace_back(self, static_cast<std::size_t>(n));
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::vector<std::string> env = currentEnvironment();
  env.push_back(std::string(kNetnsVar) + "=" + netnsId());
  RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  out.result = runProgram(argv, env, opts);
  return out;
}

void runInOwnNetns(void (*body)()) {
  if (insideOwnNetns()) {
    body();
    return;
  }
  NetnsRun run = rerunInOwnNetns();
  // GTEST_SKIP returns from this function, so the expectations below aren't reached.
  if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
  // Exit status 0 isn't enough: gtest also gives it when the child skipped the test, and then
  // reports "0 tests" as passed.
  EXPECT_NE(run.result.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.result.out;
}

std::string setUpNetnsLoopback(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first because SIOCSIFFLAGS replaces them as a whole; IFF_UP is added to
  // what is there.
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return errnoText("SIOCGIFFLAGS lo");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return errnoText("SIOCSIFFLAGS lo");

  // An alias label keeps 127.0.0.1 on the device.
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) return "bad address " + address;
  if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) return errnoText("SIOCSIFADDR lo:1");
  return "";
}

RawAnswer rawGet(const std::string& source, const std::string& dest, int port, const std::string& path) {
  return rawRequest(source, dest, port, "GET", path, {}, "");
}

RawAnswer rawRequest(const std::string& source, const std::string& dest, int port, const std::string& method,
                     const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body) {
  RawAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = errnoText("socket");
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Limits each recv, not the whole exchange. On a timeout recv fails, the loop ends and whatever
  // has arrived is parsed.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    out.error = errnoText(("bind " + source).c_str());
    return out;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dest.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    out.error = errnoText(("connect " + dest).c_str());
    return out;
  }
  // "Connection: close" asks the server to close after its answer, which is how the recv loop
  // learns the end.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + dest + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST with an empty body still announces a length of 0; a GET with none sends no such header.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    out.error = errnoText("send");
    return out;
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 403 Forbidden\r\n...\r\n\r\nbody"
  auto sp = answer.find(' ');
  auto headEnd = answer.find("\r\n\r\n");
  if (sp == std::string::npos || headEnd == std::string::npos) {
    out.error = "no HTTP answer: " + answer;
    return out;
  }
  // For "HTTP/1.1 403 Forbidden" the first space is at 8, so atoi reads from 9 and stops after
  // 403.
  out.status = std::atoi(answer.c_str() + sp + 1);
  out.body = answer.substr(headEnd + 4);
  return out;
}

}  // namespace fenno::test
