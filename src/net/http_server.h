#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_server_pool.h"

namespace fenno {

// A request's header lines in arrival order, repeats kept, names
// lower-cased. They share one buffer: reading a request allocates nothing
// per line, and a connection reuses the memory for its next request.
class RequestHeaders {
 public:
  using Line = std::pair<std::string_view, std::string_view>;  // name, value

  class Iterator {
   public:
    Iterator(const RequestHeaders& h, std::size_t i) : h_(&h), i_(i) {}
    Line operator*() const { return (*h_)[i_]; }
    Iterator& operator++() {
      i_++;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const RequestHeaders* h_;
    std::size_t i_;
  };

  // The first value of a header by lower-case name; empty when absent.
  std::string_view get(std::string_view lowerName) const;
  bool has(std::string_view lowerName) const;
  // Adds a line; the name is lower-cased.
  void add(std::string_view name, std::string_view value);
  void clear();
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  Line operator[](std::size_t i) const;
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, lines_.size()); }
  // What the buffers hold, to give a large request's memory back.
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  struct Span {  // the name, then the value, at `at` in bytes_
    std::uint32_t at;
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };
  std::string bytes_;
  std::vector<Span> lines_;
};

struct ServerRequest {
  std::string method;
  std::string path;
  RequestHeaders headers;
  std::string body;
  bool bodyTruncated = false;  // the body was longer than the route's limit
  bool bodyReadError = false;  // kept for callers: a body that breaks off never reaches a handler
  std::string target;          // path and query exactly as sent
  std::string rawQuery;        // the query as sent, without "?"
  std::string remoteAddr;      // "ip:port", "[ip6]:port"

  // The first value of a header by lower-case name; empty when absent.
  std::string_view header(std::string_view lowerName) const { return headers.get(lowerName); }
  // The query parameters, "+" read as a space (parsed on each call).
  std::multimap<std::string, std::string> query() const;
  // Empties the request, keeping its memory unless it grew large.
  void clear();
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines

  // Plain-text answer: body is message + "\n".
  void text(int status, std::string_view message);
  // JSON answer with Content-Type: application/json.
  void json(int status, std::string body);
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// The answer to one request, given later and from any thread. Calling it
// a second time does nothing; dropping it unanswered answers 500. An
// answer given after its connection or server is gone goes nowhere.
class DeferredReply {
 public:
  struct State;
  explicit DeferredReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()(ServerResponse res) const;
  // Gives each reply its answer, with one wake of each server's event loop
  // for all of them (a batch answered together, after one disk sync, say).
  static void answerAll(std::vector<std::pair<DeferredReply, ServerResponse>> batch);

 private:
  std::shared_ptr<State> state_;
};

using DeferredHandler = std::function<void(const ServerRequest&, DeferredReply)>;

// An HTTP/1.1 server with exact-path routing: an unknown path is answered
// 404 "404 page not found", a known path with a method it has no handler
// for 405 "method not allowed". HEAD is not mapped to GET. A request without
// Content-Length or chunked framing has an empty body.
// One event-loop thread (or a few, see useEventLoops) serves every
// connection and handlers run on a small pool, so a slow, idle or trickling
// client never holds up others. A request
// head must arrive whole within 10 s and stay under 64 KiB and 100 header
// lines (431 beyond); broken framing, and a body that ends before its
// Content-Length, are answered 400 without reaching a handler; when no
// handler thread can be started the answer is 503; pipelined requests are answered in order; at the connection cap
// a new connection gets 503 at once. Routes are set up before serve().
// "listening on port 70000: out of range (0 to 65535)".
std::string portRangeError(long long port);

class HttpServer {
 public:
  HttpServer();
  // Event-loop and handler threads come from `startThread` (tests make it
  // fail). serve() fails when an event loop's thread cannot be started.
  explicit HttpServer(ThreadStarter startThread);
  // Closes a server that still serves, then waits for serve() and every
  // handler to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `method` empty: the handler serves every method. `maxBody` > 0: read at
  // most that many bytes of the body, drain the rest, set bodyTruncated.
  // `maxBody` 0: bodies up to 8 MiB; a longer one is answered 413.
  void handle(const std::string& path, const std::string& method, Handler handler, std::size_t maxBody = 0);
  // The same for a handler that never blocks (no lock another thread holds
  // across a wait, no I/O but memory): it runs on the event loop itself,
  // without the hand-off to a pool thread and back.
  void handleOnLoop(const std::string& path, const std::string& method, Handler handler,
                    std::size_t maxBody = 0);
  // A handler that never blocks but answers later (after a disk sync that
  // another thread does, say): it runs on the event loop and hands its
  // DeferredReply on. shutdown() waits for the answer like for a pool handler's.
  void handleDeferred(const std::string& path, const std::string& method, DeferredHandler handler,
                      std::size_t maxBody = 0);
  // Serves every path the table doesn't know, in place of the 404 answer.
  void handleNotFound(Handler handler, std::size_t maxBody = 0);
  // Runs `n` event loops (default 1), each on its own thread with the
  // connections handed to it in turn: for a server whose loop handlers are
  // its work. Those handlers may then run at the same time on different
  // loops. Before serve().
  void useEventLoops(std::size_t n);

  // Binds host:port (host: an address to listen on, empty for all; port 0
  // picks a free one, port() tells which). Errors: "listening on
  // 0.0.0.0:18081: address already in use", portRangeError(port).
  Error bind(const std::string& host, int port);
  int port() const;
  // Serves until shutdown() or close(). Like Go's Serve it returns as soon
  // as the server stops accepting (requests in progress go on), with no
  // error after an orderly stop (also when the stop came first).
  Error serve();
  // Stops accepting and cuts every connection off at once; does not wait.
  // Handlers still running finish unheard.
  void close();
  // Stops accepting and closes idle connections, then waits up to
  // `deadline` for requests in progress, counting handlers whose
  // connection close() cut off. Returns false when the deadline passed
  // first (those requests go on; the destructor waits for them).
  bool shutdown(std::chrono::milliseconds deadline);
  // Blocks until serve() has started accepting (or failed).
  void waitUntilServing();

  struct Impl;

 private:
  friend Error useTls(HttpServer& server, std::string_view certChainPem, std::string_view keyPem);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenno
