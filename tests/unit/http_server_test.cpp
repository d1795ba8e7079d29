/*
 * Runs a real HttpServer on loopback and checks routing, request framing, event loops, handler
 * threads and the ways to stop. ServingServer binds the server, serves it on a thread and stops it
 * on destruction, so routes have to be registered before the fixture is built. Requests come from
 * HttpClient, or from RawHttpConn where the exact bytes or their timing matter. Tests about
 * stopping use promises and futures to hold a handler or a reply at a known point while another
 * thread shuts the server down.
 */
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"

namespace fenno {
namespace {

// A server on 127.0.0.1 with a free port, served on a thread of its own.
class ServingServer {
 public:
  // Returns only once the server is serving, so tests may send requests right away. The checks
  // here are EXPECT because a fatal assertion cannot be used in a constructor.
  explicit ServingServer(HttpServer& server) : server_(server) {
    Error err = server_.bind("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { served_ = server_.serve(); });
    server_.waitUntilServing();
  }
  ~ServingServer() { stop(); }
  void stop() {
    // Lets a test stop the server early: the destructor calls stop() again and finds the thread
    // already joined.
    if (!thread_.joinable()) return;
    server_.shutdown(std::chrono::seconds(10));
    thread_.join();
    // Read after the join, because the serving thread writes served_ when serve() returns.
    EXPECT_FALSE(served_) << served_.message();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  // Not owned: the server has to be declared before the fixture, so that it is still there when
  // the destructor stops it.
  HttpServer& server_;
  std::thread thread_;
  Error served_;
};

// A raw client socket, for what HttpClient would never send.
class RawHttpConn {
 public:
  explicit RawHttpConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is only recorded; each test decides through connected() whether to go on.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{3, 0};  // a stalled server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawHttpConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& data) {
    // With MSG_NOSIGNAL a peer that has already closed shows up as a failed expectation instead of
    // a SIGPIPE that ends the test program.
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Reads until the peer closes or the read times out.
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads until `marker` has arrived.
  std::string readUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // On a close or a timeout the text comes back without the marker, so callers have to check
      // it. Bytes that arrive behind the marker in the same read are returned too and are gone for
      // later reads.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Puts what the handler saw into the body, so tests can check it from the client's side. text()
// ends the body with a newline, which the expected strings include.
void echoRequest(const ServerRequest& req, ServerResponse& res) {
  res.text(200, req.method + " " + req.path + " body=" + req.body + (req.bodyTruncated ? " truncated" : "") +
                    " q=" + req.rawQuery);
}

TEST(HttpServer, RoutesByExactPathAndMethod) {
  HttpServer server;
  server.handle("/wakeup", "POST", echoRequest);
  server.handle("/pending", "GET", [](const ServerRequest&, ServerResponse& res) { res.json(200, "[]\n"); });
  // An empty method lets the route take every method, which the DELETE row below relies on.
  server.handle("/healthz", "", [](const ServerRequest&, ServerResponse& res) { res.status = 200; });
  // Registered so that "/abc" can be asked for: it has to be a 404, which shows that the dot
  // matches only a dot.
  server.handle("/a.c", "GET", echoRequest);
  ServingServer fixture(server);

  struct Case {
    std::string method, path;
    int status;
    std::string body, contentType;
  };
  // A known path with the wrong method gives 405, an unknown path 404 whatever the method. The
  // HEAD row keeps the content type of the 405 but has no body. The query plays no part in
  // matching: "/wakeup?x=1" reaches "/wakeup".
  const std::vector<Case> cases = {
      {"POST", "/wakeup?x=1", 200, "POST /wakeup body=hi q=x=1\n", "text/plain; charset=utf-8"},
      {"GET", "/wakeup", 405, "method not allowed\n", "text/plain; charset=utf-8"},
      {"POST", "/pending", 405, "method not allowed\n", "text/plain; charset=utf-8"},
      {"HEAD", "/pending", 405, "", "text/plain; charset=utf-8"},
      {"GET", "/pending", 200, "[]\n", "application/json"},
      {"DELETE", "/healthz", 200, "", ""},
      {"GET", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"POST", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/abc", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/wakeup/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.url = fixture.url(c.path);
    if (c.method == "POST") req.body = "hi";
    Result<HttpResponse> r = HttpClient().send(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-type"), c.contentType);
  }
}

TEST(HttpServer, ReadsAtMostTheRouteLimitOfABody) {
  HttpServer server;
  // The last argument is the route's body limit in bytes.
  server.handle("/broadcast", "POST", echoRequest, 8);
  server.handle("/any", "POST", echoRequest);
  ServingServer fixture(server);

  // Exactly 8 bytes fit the limit of 8 and must not be marked as truncated.
  Result<HttpResponse> small = HttpClient().postJSON(fixture.url("/broadcast"), "12345678");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->body, "POST /broadcast body=12345678 q=\n");

  // Going over a route's own limit is no error: the handler still runs, with the first 8 bytes and
  // bodyTruncated set.
  Result<HttpResponse> big = HttpClient().postJSON(fixture.url("/broadcast"), std::string(100000, 'x'));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->body, "POST /broadcast body=xxxxxxxx truncated q=\n");

  // Far more than we drain: still answered, then the connection closes.
  Result<HttpResponse> huge = HttpClient().postJSON(fixture.url("/broadcast"), std::string(4 << 20, 'y'));
  ASSERT_TRUE(huge.ok()) << huge.error().message();
  EXPECT_EQ(huge->body, "POST /broadcast body=yyyyyyyy truncated q=\n");

  // A route without a limit of its own still has the server's.
  Result<HttpResponse> over = HttpClient().postJSON(fixture.url("/any"), std::string(9 << 20, 'z'));
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
}

TEST(HttpServer, AnswersABodyWithoutFramingAtOnce) {
  HttpServer server;
  server.handle("/wakeup", "POST", echoRequest);
  ServingServer fixture(server);

  RawHttpConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  // With neither Content-Length nor Transfer-Encoding a request has no body, so the server must
  // answer without waiting for more bytes. Connection: close lets readAll end as soon as the
  // answer is out.
  conn.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = conn.readAll();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("POST /wakeup body= q="), std::string::npos) << answer;
}

TEST(HttpServer, SkipsTheBodyOfAGetAndAnswersWhatFollows) {
  HttpServer server;
  server.handle("/healthz", "", echoRequest);
  ServingServer fixture(server);

  RawHttpConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  // The body must not be read as the start of a next request.
  conn.send(
      "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = conn.readAll();
  // The first answer must stand at the very start. The 404 further on belongs to "/x", which has
  // no route, and shows that the connection was still usable after the skipped body.
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
}

// However a request's bytes arrive (in pieces, chunked, after a 100
// Continue), the handler sees the whole request and its header lines.
TEST(HttpServer, ReadsRequestsThatArriveInPieces) {
  HttpServer server;
  server.handleOnLoop("/echo", "POST", [](const ServerRequest& req, ServerResponse& res) {
    std::string lines;
    // Lists the header lines in the order they came, with their names in lower case. Both x-a
    // lines are kept, while req.header("x-a") gives the first one, hence "x-a=1" in the answers.
    for (const auto& [name, value] : req.headers) lines.append(name).append("=").append(value).append(";");
    // The first query value is used without a check, so each request here has to carry a query.
    // "k=a+b" arrives decoded as "a b".
    res.text(200, "body=" + req.body + " x-a=" + std::string(req.header("x-a")) + " lines=" + lines +
                      " q=" + req.query().begin()->second);
  });
  ServingServer fixture(server);
  const std::string head = "POST /echo?k=a+b HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n";
  const std::string lines = "lines=host=h;x-a=1;x-a=2;";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string answer;
  };
  // The cuts fall in awkward places: inside the name "Host", between the CR and LF of a line end,
  // inside the body, and between two chunks.
  const std::vector<Case> cases = {
      {"a head in pieces", {"POST /echo?k=a+b HTTP/1.1\r\nHo", "st: h\r\nX-A: 1\r\nx-a: 2\r", "\nContent-Length: 2\r\n\r\nhi"},
       "body=hi x-a=1 " + lines + "content-length=2; q=a b\n"},
      {"a body in pieces", {head + "Content-Length: 5\r\n\r\nhe", "l", "lo"},
       "body=hello x-a=1 " + lines + "content-length=5; q=a b\n"},
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n", "3\r\nllo\r\n0\r\n\r\n"},
       "body=hello x-a=1 " + lines + "transfer-encoding=chunked; q=a b\n"},
      {"100 Continue first", {head + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", "hi"},
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpConn conn(server.port());
    ASSERT_TRUE(conn.connected());
    for (const std::string& piece : c.pieces) {
      conn.send(piece);
      // The pause makes it likely that the server gets each piece in a read of its own instead of
      // all of them joined.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The connection stays open after the answer, so the read ends at the last text of the body.
    // In the 100 Continue row the interim answer comes before it in the same string.
    const std::string answer = conn.readUntil("q=a b\n");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  }
}

TEST(HttpServer, RefusesBrokenFramingBeforeAnyHandler) {
  // Atomic because the handler would run on a thread other than the one that checks the count.
  std::atomic<int> handled{0};
  HttpServer server;
  server.handle("/wakeup", "POST", [&handled](const ServerRequest&, ServerResponse& res) {
    handled++;
    res.status = 200;
  });
  ServingServer fixture(server);

  const std::string post = "POST /wakeup HTTP/1.1\r\nHost: x\r\n";
  std::string manyLines;
  // X-0 to X-100 make 101 lines, and 102 with Host.
  for (int i = 0; i < 101; i++) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  // The row with a NUL passes the length 12 explicitly, because a string built from the bare
  // literal would end at the NUL. Counted out: "X-A: a" is 6, the NUL 1, "b" 1 and the two line
  // ends 4.
  const std::vector<Case> cases = {
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n", 400},
      {"length not a number", post + "Content-Length: abc\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 400},
      {"coding and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 400},
      {"line without colon", post + "Content-Length 2\r\n\r\nhi", 400},
      {"NUL in a value", post + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"too many lines", post + manyLines + "\r\n", 431},
      {"head too long", post + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpConn conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    std::string answer = conn.readAll();
    // rfind from position 0 matches only at the start, so the refusal has to be the first thing
    // sent on the connection.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, AnswersEveryPipelinedRequest) {
  HttpServer server;
  server.handle("/healthz", "", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); });
  ServingServer fixture(server);

  std::string burst;
  for (int i = 0; i < 149; i++) burst += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last request asks for a close, so readAll returns after the final answer instead of at its
  // timeout. With the 149 before it that makes 150.
  burst += "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawHttpConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  conn.send(burst);
  std::string answers = conn.readAll();
  int count = 0;
  for (std::size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK", at + 1))
    count++;
  EXPECT_EQ(count, 150);
}

// An answer larger than the socket takes at once goes out whole and in
// order, and the connection then serves the request after it.
TEST(HttpServer, AnswersLargerThanTheSocketTakesGoOutWhole) {
  std::string big(8 << 20, '\0');
  // Each block of 4096 bytes is shifted by one letter against a plain cycle of 26, so a lost,
  // repeated or swapped block shows. For example, i = 4096 gives (28672 + 1) % 26 = 21, a 'v',
  // where the plain cycle would have a 'u'.
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  HttpServer server;
  server.handleOnLoop("/big", "GET", [&big](const ServerRequest&, ServerResponse& res) { res.text(200, big); });
  ServingServer fixture(server);

  RawHttpConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  // Both requests go out in one piece, so the second is already waiting while the first answer is
  // being written.
  conn.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = conn.readAll();
  // text() adds the newline, so each body is 8388609 bytes long.
  const std::string body = big + "\n";
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Fatal because the offsets below are valid only if the total length is right. The parts are
  // then compared as booleans, so that a failure does not print megabytes of text.
  ASSERT_EQ(answers.size(), first.size() + second.size() + 2 * body.size());
  EXPECT_TRUE(answers.compare(0, first.size(), first) == 0);
  EXPECT_TRUE(answers.compare(first.size(), body.size(), body) == 0);
  EXPECT_TRUE(answers.compare(first.size() + body.size(), second.size(), second) == 0);
  EXPECT_TRUE(answers.compare(first.size() + body.size() + second.size(), body.size(), body) == 0);
}

TEST(HttpServer, SlowClientsDoNotHoldUpOthers) {
  HttpServer server;
  server.handle("/healthz", "", [](const ServerRequest&, ServerResponse& res) { res.status = 200; });
  ServingServer fixture(server);

  // Holds all 20 connections open until the test ends, each with a request head that stops in the
  // middle of a header name.
  std::vector<std::unique_ptr<RawHttpConn>> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(std::make_unique<RawHttpConn>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /healthz HTTP/1.1\r\nHo");  // and nothing more for now
  }
  Result<HttpResponse> r = HttpClient(std::chrono::seconds(3)).get(fixture.url("/healthz"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, BindErrorsNameTheAddress) {
  HttpServer first;
  ASSERT_FALSE(first.bind("127.0.0.1", 0));
  std::string port = std::to_string(first.port());

  HttpServer second;
  Error taken = second.bind("127.0.0.1", first.port());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.message(), "listening on 127.0.0.1:" + port + ": address already in use");

  // Cut down to 16 bits, 70000 would become 4464 and -1 would become 65535, both usable ports. The
  // range therefore has to be checked on the full int.
  for (int bad : {70000, -1}) {
    HttpServer third;
    Error invalid = third.bind("0.0.0.0", bad);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid.message(), "listening on port " + std::to_string(bad) + ": out of range (0 to 65535)");
  }
}

// A handler that blocks until released, telling when it has started.
struct HandlerGate {
  std::promise<void> entered;
  std::promise<void> release;
  // Initialised from release, so it has to be declared after it.
  std::shared_future<void> released = release.get_future().share();
  Handler handler() {
    return [this](const ServerRequest&, ServerResponse& res) {
      entered.set_value();
      released.wait();
      res.text(200, "done");
    };
  }
};

TEST(HttpServer, GracefulShutdownWaitsForRequestsInProgress) {
  HandlerGate gate;  // outlives the server, whose handlers use it
  HttpServer server;
  server.handle("/work", "POST", gate.handler());
  server.handle("/healthz", "", [](const ServerRequest&, ServerResponse& res) { res.status = 200; });
  ASSERT_FALSE(server.bind("127.0.0.1", 0));
  int port = server.port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The future from std::async waits for serve() in its destructor, so something has to stop the
  // server before the test can end.
  auto served = std::async(std::launch::async, [&] { return server.serve(); });
  server.waitUntilServing();

  // An idle keep-alive connection must not hold the shutdown up.
  RawHttpConn idle(port);
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the answer first makes sure that this connection is idle, not busy, when the shutdown
  // begins.
  EXPECT_NE(idle.readUntil("\r\n\r\n").find("200 OK"), std::string::npos);

  auto inFlight = std::async(std::launch::async, [&] { return HttpClient().postJSON(base + "/work", "{}"); });
  // From here on the request is certain to be inside its handler, so the shutdown below really has
  // something to wait for.
  gate.entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return server.shutdown(std::chrono::seconds(30)); });
  // serve() returns once nothing is accepted any more, as Go's does.
  EXPECT_FALSE(served.get());
  EXPECT_FALSE(HttpClient().get(base + "/healthz").ok());
  // The handler is still held, so shutdown() must not have returned, although serve() has. Once
  // the gate opens it returns true, which means that everything finished within the deadline.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.release.set_value();
  EXPECT_TRUE(stopped.get());

  Result<HttpResponse> finished = inFlight.get();
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  EXPECT_EQ(finished->body, "done\n");
}

// A deferred handler hands its answer to another thread; the answer comes
// when that thread gives it, a dropped one is a 500, and a graceful stop
// waits for it.
TEST(HttpServer, DeferredAnswersComeFromAnotherThread) {
  // Guards held, which both the handler and the answering thread use.
  std::mutex mu;
  std::vector<DeferredReply> held;
  std::promise<void> heldOne;
  HttpServer server;
  server.handleDeferred("/later", "POST", [&](const ServerRequest& req, DeferredReply reply) {
    if (req.body == "drop") return;  // the reply goes unanswered
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(reply));
    // Sent once only: the "drop" request returns before this line, and just one "keep" request
    // follows.
    heldOne.set_value();
  });
  ServingServer fixture(server);
  auto dropped = HttpClient().postJSON(fixture.url("/later"), "drop");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(dropped->status, 500);

  auto waiting = std::async(std::launch::async, [&] { return HttpClient().postJSON(fixture.url("/later"), "keep"); });
  heldOne.get_future().wait();
  // The client has to be still waiting while the reply lies in held, and so does the graceful stop
  // started next.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto stopped = std::async(std::launch::async, [&] { return server.shutdown(std::chrono::seconds(10)); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::thread answering([&] {
    std::lock_guard<std::mutex> lock(mu);
    ServerResponse res;
    res.text(201, "later");
    held[0](res);
    held[0](res);  // a second answer does nothing
  });
  answering.join();
  auto answered = waiting.get();
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->status, 201);
  EXPECT_EQ(answered->body, "later\n");
  EXPECT_TRUE(stopped.get());
}

// With several loops the connections are spread over their threads; answers
// given together for requests on different loops each reach their own, and
// a stop reaches every loop.
TEST(HttpServer, SeveralLoopsShareTheConnections) {
  // Six connections for three loops, so that each loop can be given some.
  constexpr std::size_t kConns = 6;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<DeferredReply> held;
  std::promise<void> allHeld;
  HttpServer server;
  server.useEventLoops(3);
  server.handleDeferred("/later", "POST", [&](const ServerRequest&, DeferredReply reply) {
    std::lock_guard<std::mutex> lock(mu);
    // A deferred handler runs on the loop that owns the connection, so the number of different
    // thread ids is the number of loops in use.
    threads.insert(std::this_thread::get_id());
    held.push_back(std::move(reply));
    if (held.size() == kConns) allHeld.set_value();
  });
  ServingServer fixture(server);
  std::vector<std::unique_ptr<RawHttpConn>> conns;
  for (std::size_t i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<RawHttpConn>(server.port()));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  }
  // Once all six replies are held, no loop is working on a request, and they can be answered in a
  // single batch.
  allHeld.get_future().wait();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(threads.size(), 3u);
  }
  std::thread answering([&] {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::pair<DeferredReply, ServerResponse>> batch;
    for (auto& reply : held) {
      ServerResponse res;
      res.text(200, "together");
      // Each reply is moved together with its own response. The entries left in held are empty
      // shells after this and must not be used again.
      batch.emplace_back(std::move(reply), std::move(res));
    }
    DeferredReply::answerAll(std::move(batch));
  });
  answering.join();
  for (auto& c : conns) EXPECT_NE(c->readUntil("together\n").find("200 OK"), std::string::npos);
  // Every connection is idle now, each on its loop: a graceful stop closes them all.
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)));
  // The one answer of each connection was read above, so nothing more may arrive before the end of
  // the stream.
  for (auto& c : conns) EXPECT_EQ(c->readAll(), "");
}

// A request that needs a handler thread when none can be started is told
// to come back (503, Retry-After) on a connection then closed; routes on
// the loop and the threads already running go on serving.
TEST(HttpServer, NoHandlerThreadToStartIsA503) {
  HandlerGate gate;  // outlives the server, whose handlers use it
  std::atomic<int> starts{0};
  HttpServer server([&starts](std::function<void()> body) {
    // The event loop's thread, then one handler thread.
    if (starts++ > 1) throw std::system_error(EAGAIN, std::generic_category(), "starting a thread");
    return std::thread(std::move(body));
  });
  server.handle("/work", "POST", gate.handler());
  server.handle("/quick", "GET", [](const ServerRequest&, ServerResponse& res) { res.text(200, "quick"); });
  server.handleOnLoop("/healthz", "GET", [](const ServerRequest&, ServerResponse& res) { res.status = 200; });
  ServingServer fixture(server);
  auto busy = std::async(std::launch::async, [&] { return HttpClient().postJSON(fixture.url("/work"), "{}"); });
  gate.entered.get_future().wait();  // the one thread there is, held

  RawHttpConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  conn.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // Returns when the server closes, which the refusal announces with its own Connection: close
  // header.
  const std::string refused = conn.readAll();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nno handler thread free, try again later\n")) << refused;
  // This route runs on the loop itself and needs no handler thread, so it answers while the only
  // one is blocked.
  auto health = HttpClient().get(fixture.url("/healthz"));
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);

  gate.release.set_value();
  auto done = busy.get();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->status, 200);
  auto quick = HttpClient().get(fixture.url("/quick"));  // the thread, idle again, takes it
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->body, "quick\n");
  // The loop, the handler thread and the attempt that was refused. The last "/quick" request added
  // no fourth, so it ran on the existing thread.
  EXPECT_EQ(starts.load(), 3);
}

// An event loop whose thread cannot be started fails serve(); the loops
// already running end, and the server goes without waiting for the missing
// one (without the fix this hangs until the test's timeout).
TEST(HttpServer, AnEventLoopThatCannotStartFailsServe) {
  for (int failing : {1, 2}) {  // the second loop's thread, the third's
    std::atomic<int> starts{0};
    // Held by pointer so that the test can destroy the server before its final check.
    auto server = std::make_unique<HttpServer>([&starts, failing](std::function<void()> body) {
      if (starts++ == failing) throw std::system_error(EAGAIN, std::generic_category(), "starting a thread");
      return std::thread(std::move(body));
    });
    server->useEventLoops(3);
    server->handleOnLoop("/healthz", "GET", [](const ServerRequest&, ServerResponse& res) { res.status = 200; });
    ASSERT_FALSE(server->bind("127.0.0.1", 0));
    const int port = server->port();
    // Called on the test's own thread, as it is expected to return with the error instead of
    // serving.
    Error err = server->serve();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "http: starting an event loop: starting a thread: Resource temporarily unavailable");
    server->waitUntilServing();  // returns: the server is done
    // The destructor has to end although not all three loops ever ran. The port was copied earlier
    // because the request below needs it after the server is gone.
    server.reset();
    EXPECT_FALSE(HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/healthz").ok());
  }
}

TEST(HttpServer, ShutdownGivesUpAtTheDeadline) {
  HandlerGate gate;  // outlives the server, whose handlers use it
  HttpServer server;
  server.handle("/work", "POST", gate.handler());
  ServingServer fixture(server);
  auto inFlight =
      std::async(std::launch::async, [&] { return HttpClient().postJSON(fixture.url("/work"), "{}"); });
  gate.entered.get_future().wait();

  // False means that the 100 ms ran out with a request still in its handler. That request is not
  // cut off: once released, it still gets its answer.
  EXPECT_FALSE(server.shutdown(std::chrono::milliseconds(100)));
  gate.release.set_value();
  EXPECT_TRUE(inFlight.get().ok());
}

TEST(HttpServer, CloseDropsConnectionsAtOnce) {
  HandlerGate gate;  // outlives the server, whose handlers use it
  HttpServer server;
  server.handle("/work", "POST", gate.handler());
  ASSERT_FALSE(server.bind("127.0.0.1", 0));
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/work";
  auto served = std::async(std::launch::async, [&] { return server.serve(); });
  server.waitUntilServing();
  auto inFlight = std::async(std::launch::async, [&] { return HttpClient().postJSON(url, "{}"); });
  gate.entered.get_future().wait();

  server.close();
  // Waiting here while the gate is still shut proves that close() itself ended the connection, not
  // the handler finishing.
  Result<HttpResponse> dropped = inFlight.get();  // before the handler is released
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message(),
            "Post \"" + url + "\": the server closed the connection before answering");
  // Being closed is a normal end for serve(), so it reports no error.
  EXPECT_FALSE(served.get());
  // A handler whose connection is gone still counts: a stop that waits for
  // requests in progress waits for it, up to its deadline.
  EXPECT_FALSE(server.shutdown(std::chrono::milliseconds(100)));
  gate.release.set_value();  // the handler finishes unheard
  // With the handler finished nothing is left in progress, so the same call that failed above now
  // succeeds.
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)));
}

TEST(HttpServer, ShutdownBeforeServeEndsServeAtOnce) {
  HttpServer server;
  ASSERT_FALSE(server.bind("127.0.0.1", 0));
  // A stop is remembered even before serving has begun. Without that, the serve() call on the next
  // line would block this thread for good.
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(1)));
  EXPECT_FALSE(server.serve());
}

}  // namespace
}  // namespace fenno
