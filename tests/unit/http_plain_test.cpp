/*
 * Checks how the client's plain transport reads and words answers next to libcurl's, and which
 * URLs it takes at all. URL splitting is tested on its own. The rest sends real requests over
 * loopback to small servers that run on a thread inside the test process, bind a free port in
 * their constructor and are joined in their destructor. Appending a fragment to the URL moves the
 * same request to libcurl, so one table of expected results covers both transports. The last test
 * binds a mute name server in a network namespace to show that host lookups obey the time limit
 * and cancellation.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "net/http_client.h"
#include "net/http_plain.h"
#include "support/netns.h"
#include "support/scoped_env.h"

namespace fenno {
namespace {

// A row with empty optionals expects no target at all. In the other rows the parts must match
// exactly, including the defaults: port 80 when the URL names none, and "/" when it has no path.
TEST(PlainHttpTarget, TakesOnlyWhatLibcurlWouldSendUnchanged) {
  struct Case {
    std::string url;
    std::optional<std::string> host, port, target;  // nullopt: left to libcurl
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/register", "127.0.0.1", "8080", "/register"},
      {"HTTP://relay.example.internal", "relay.example.internal", "80", "/"},
      {"http://h:80?x=1", "h", "80", "/?x=1"},
      {"http://[::1]:9/a?b=c%20d", "[::1]", "9", "/a?b=c%20d"},
      {"https://h/x", {}, {}, {}},
      {"http://user:pw@h/x", {}, {}, {}},
      {"http://h/x#frag", {}, {}, {}},
      {"http://h/a b", {}, {}, {}},
      {"http://h/a/../b", {}, {}, {}},
      {"http://h:0/", {}, {}, {}},
      {"http://h:65536/", {}, {}, {}},
      {"http://h:/", {}, {}, {}},
      {"http://[fe80::1%25eth0]/", {}, {}, {}},
      {"http:///x", {}, {}, {}},
      {"http://h\xc3\xbc/", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto to = plainHttpTarget(c.url);
    // Fatal on purpose: past this point both optionals are either empty or set, which the
    // dereferences below rely on.
    ASSERT_EQ(to.has_value(), c.host.has_value());
    if (!to) continue;
    EXPECT_EQ(to->host, *c.host);
    EXPECT_EQ(to->port, *c.port);
    EXPECT_EQ(to->target, *c.target);
  }
}

TEST(PlainHttpTarget, LeavesProxiedHostsToLibcurl) {
  test::ScopedEnv proxy("http_proxy", std::string("http://proxy.invalid:3128"));
  EXPECT_FALSE(plainHttpTarget("http://relay.example.internal/register").has_value());
  EXPECT_TRUE(plainHttpTarget("http://127.0.0.1:9/register").has_value());
  EXPECT_TRUE(plainHttpTarget("http://localhost:9/register").has_value());
}

// What a canned server does after reading the request head.
enum class After { Close, Reset, Hold };

// Accepts one connection on 127.0.0.1, reads the request head, writes
// canned bytes, then closes, resets, or holds the connection until the
// client closes it.
class CannedServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect even if the thread has
  // not reached accept yet.
  CannedServer(std::string answer, After after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), after] {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes accept fail, which ends the thread when no client ever
      // came.
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The whole head is read before anything is closed. Closing a socket with unread input makes
      // TCP send a reset, and the Close cases would then see a different error.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (after == After::Reset) {
        // Linger switched on with a time of 0 turns the close below into a reset instead of an
        // orderly end.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        (void)!::write(c, answer.data(), answer.size());
      }
      if (after == After::Hold) {
        // Blocks until the client gives up and closes, so the client's own time limit or
        // cancellation is what ends the request.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept. The descriptor is
  // closed only after the join, so the thread cannot use a number that has been given out again.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The same request through the plain transport and through libcurl, which
// takes every URL with a fragment.
const std::vector<std::pair<std::string, std::string>> kTransports = {{"plain", ""}, {"libcurl", "#f"}};

TEST(PlainHttp, ReadsEveryAnswerFramingAndWordsBrokenOnesLikeLibcurl) {
  struct Case {
    std::string name, answer;
    After after;
    int wantStatus;    // 0: an error is expected
    std::string want;  // the body, or the error after the `Get "URL": ` prefix
  };
  // The chunked row sends "ab" in a chunk of 2 and "c" in a chunk of 1, which gives "abc". Two
  // rows announce 10 bytes and send 3: closing then is a body cut off, while holding the
  // connection open is a timeout.
  const std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", After::Close, 200, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       After::Close, 200, "abc"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nabc", After::Close, 200, "abc"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", After::Close, 201,
       "ok"},
      {"nothing", "", After::Close, 0, "the server closed the connection before answering"},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", After::Close, 0,
       "the server closed the connection in the middle of the response headers"},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::Close, 0,
       "the server closed the connection in the middle of the body"},
      {"not HTTP", "HELLO\r\n\r\n", After::Close, 0, "the answer is not HTTP"},
      {"no head in time", "", After::Hold, 0, "timed out after 0.5 seconds waiting for the response headers"},
      {"no body in time", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::Hold, 0,
       "timed out after 0.5 seconds reading the body"},
  };
  for (const auto& [transport, suffix] : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(transport + ": " + c.name);
      // A new server for each row, since a CannedServer accepts a single connection.
      CannedServer server(c.answer, c.after);
      const std::string url = server.url() + suffix;
      // This 500 ms limit is the "0.5 seconds" in the expected texts of the Hold rows.
      Result<HttpResponse> r = HttpClient(std::chrono::milliseconds(500)).get(url);
      if (c.wantStatus == 0) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.want);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, c.wantStatus);
      EXPECT_EQ(r->body, c.want);
    }
  }
}

TEST(PlainHttp, NamesTheAddressOfAConnectionReset) {
  for (const auto& [transport, suffix] : kTransports) {
    SCOPED_TRACE(transport);
    // The answer is empty because Reset skips the write. Unlike the errors in the table above,
    // this one names the peer's address and port.
    CannedServer server("", After::Reset);
    const std::string url = server.url() + suffix;
    Result<HttpResponse> r = HttpClient().postJSON(url, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Post \"" + url + "\": waiting for the response headers from 127.0.0.1:" +
                                       std::to_string(server.port()) + ": connection reset by peer");
  }
}

TEST(PlainHttp, EndsAtOnceOnCancel) {
  // The server holds the connection and sends no bytes, so the client is still waiting for the
  // head when the cancel comes 100 ms later.
  CannedServer server("", After::Hold);
  CancelContext ctx;
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  HttpRequest req;
  req.url = server.url();
  Result<HttpResponse> r = HttpClient().send(req, &ctx);
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": the request was cancelled");
}

// Serves one connection at a time on 127.0.0.1, for as long as it lives.
// Each answer's body is the number of the connection it went out on (1,
// 2, ...); with `dropSecond`, the second request on a connection is met by
// closing the connection unanswered, as a server whose idle limit ran out
// just then does.
class CountingServer {
 public:
  explicit CountingServer(bool dropSecond) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, dropSecond] {
      for (int number = 1; !stop_; number++) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 50 ms slices so that the loop sees stop_ even when no client
        // connects.
        if (::poll(&p, 1, 50) <= 0) {
          // Cancels the loop's own number++, so a slice without a client does not use up a
          // connection number.
          number--;
          continue;
        }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // A read gives up after 200 ms with EAGAIN, which the loops below treat as "try again".
        // That way an idle kept connection cannot keep the thread from seeing stop_.
        timeval tv{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        for (int onThis = 1; !stop_;) {
          std::size_t end = in.find("\r\n\r\n");
          if (end == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            continue;
          }
          std::size_t bodyLength = 0;
          // Only a match before the end of the head counts, so text in a body is not taken for the
          // header. The 16 skips "Content-Length: " itself, and stoul stops at the CR after the
          // digits.
          if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
            bodyLength = std::stoul(in.substr(at + 16));
          if (in.size() < end + 4 + bodyLength) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            continue;
          }
          // Removes just this request; bytes of a following one that arrived in the same read stay
          // in the buffer.
          in.erase(0, end + 4 + bodyLength);
          // onThis is compared before it is raised: the first request compares 1 and is answered,
          // the second compares 2 and leaves the loop. The request has been read by then, so the
          // client sees an orderly close and not a reset.
          if (dropSecond && onThis++ == 2) break;
          const std::string body = std::to_string(number);
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          (void)!::write(c, answer.data(), answer.size());
        }
        ::close(c);
      }
    });
  }
  ~CountingServer() {
    // Set before the join, since the thread ends only once it sees the flag, at the latest after
    // one poll slice or one read timeout. It is atomic because two threads use it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PlainHttp, KeepsTheConnectionToAPeerForTheNextRequest) {
  CountingServer server(false);
  HttpClient client(std::chrono::seconds(5));
  // Sends GET, POST, GET. A body of "1" each time shows that all three went out on the first
  // connection.
  for (int i = 0; i < 3; i++) {
    auto r = i == 1 ? client.postJSON(server.url(), "{\"a\":1}") : client.get(server.url());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "1") << "request " << i;
  }
}

// A kept connection that the peer closes under a request: a GET goes again
// on a new connection; a POST may have been acted on, so it fails instead.
TEST(PlainHttp, SendsAGetAgainWhenTheKeptConnectionWasClosed) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    CountingServer server(true);
    HttpClient client(std::chrono::seconds(5));
    HttpRequest req{method, server.url(), {}, "{}"};
    auto first = client.send(req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->body, "1");
    auto second = client.send(req);
    if (method == "GET") {
      ASSERT_TRUE(second.ok()) << second.error().message();
      EXPECT_EQ(second->body, "2");
    } else {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().message(),
                "Post \"" + server.url() + "\": the server closed the connection before answering");
      // The failed POST must not leave the dead connection in use. This request opens connection 2
      // and is the first on it, so it is answered.
      auto third = client.send(req);
      ASSERT_TRUE(third.ok()) << third.error().message();
      EXPECT_EQ(third->body, "2");
    }
  }
}

// glibc asks the first name server of /etc/resolv.conf, 127.0.0.1 when it
// names none.
std::string firstNameServer() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    // Blank lines and lines with a single word fail the extraction and are skipped. If the file
    // cannot be opened, the loop never runs and the fallback applies.
    std::string key, value;
    if (words >> key >> value && key == "nameserver") return value;
  }
  return "127.0.0.1";
}

// Inside a network namespace of its own: a name server that hears every
// question and answers none, at the address glibc asks.
void lookupEndsAtTheLimitAndOnCancel() {
  const std::string ns = firstNameServer();
  in_addr nsAddr{};
  if (::inet_pton(AF_INET, ns.c_str(), &nsAddr) != 1) GTEST_SKIP() << "name server " << ns << " is not IPv4";
  if (ns.rfind("127.", 0) != 0) ASSERT_EQ(test::setUpNetnsLoopback(ns), "");
  else ASSERT_EQ(test::setUpNetnsLoopback("192.0.2.1"), "");
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr = nsAddr;
  // The socket is never read, but it has to be bound: without it the kernel would report the port
  // as unreachable, and the lookup could fail early instead of waiting.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  const std::string url = "http://slot-host.invalid:19999/healthz";
  auto began = std::chrono::steady_clock::now();
  auto r = HttpClient(std::chrono::milliseconds(300)).get(url);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"" + url + "\": timed out after 0.3 seconds looking up the host name slot-host.invalid");
  // Far looser than the 300 ms limit to allow for a slow machine, yet below the 5 seconds glibc by
  // default waits for a name server.
  EXPECT_LT(took, std::chrono::seconds(2));

  CancelContext ctx;
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  began = std::chrono::steady_clock::now();
  HttpRequest req;
  req.url = url;
  r = HttpClient().send(req, &ctx);
  took = std::chrono::steady_clock::now() - began;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": the request was cancelled");
  EXPECT_LT(took, std::chrono::seconds(2));
  ::close(silent);
}

TEST(PlainHttp, HostNameLookupEndsAtTheLimitAndOnCancel) {
  if (!plainLookupIsBounded()) GTEST_SKIP() << "lookups are not bounded in this build";
  test::runInOwnNetns(lookupEndsAtTheLimitAndOnCancel);
}

}  // namespace
}  // namespace fenno
