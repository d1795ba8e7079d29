#pragma once

// The inside of HttpServer, shared by the plain server (http_server.cpp)
// and its TLS variant (http_server_tls.cpp, which only the sandbox and the
// tests link, so that fenno itself never loads OpenSSL). A connection is a
// template over its stream: a TCP stream, or Asio's SSL stream over one.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>

#include "net/handler_memory.h"
#include "net/http_server.h"
#include "net/http_server_framing.h"
#include "net/http_server_pool.h"
#include "net/http_server_routes.h"

namespace fenno::http_server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Between requests on a kept connection.
inline constexpr milliseconds kIdleTimeout = seconds(5);
// From the first byte of a request head (or of a TLS handshake) to its end.
inline constexpr milliseconds kHeadTimeout = seconds(10);
// For a whole request body, and for writing a whole answer.
inline constexpr milliseconds kBodyTimeout = seconds(30);
inline constexpr milliseconds kWriteTimeout = seconds(10);
// After answering without reading all the peer sent, we read and drop for
// a moment before closing, so the peer sees our answer rather than a reset.
inline constexpr milliseconds kLinger = milliseconds(500);

std::string endpointText(const tcp::endpoint& ep);
// The fixed answers the server gives itself, on a connection it then closes.
std::string plainAnswer(int status);
// The status line and header lines of an answer, up to and with the empty
// line; the body follows as it is.
void writeAnswerHead(std::string& out, const ServerResponse& res, unsigned version, bool keepAlive);

// The head of a connection's last answer, and what it was made from when
// that was only a status, a content type and a body's length.
struct AnswerHead {
  std::string text;
  bool plain = false;  // made from no more than these fields:
  int status = 0;
  std::size_t bodySize = 0;
  unsigned version = 0;
  bool keepAlive = false;
  std::string contentType;

  bool matches(const ServerResponse& res, unsigned v, bool keep) const {
    return plain && res.headers.empty() && res.status == status && res.body.size() == bodySize && v == version &&
           keep == keepAlive && res.contentType == contentType;
  }
  void build(const ServerResponse& res, unsigned v, bool keep) {
    writeAnswerHead(text, res, v, keep);
    plain = res.headers.empty();
    status = res.status;
    bodySize = res.body.size();
    version = v;
    keepAlive = keep;
    contentType = res.contentType;
  }
};

using Clock = std::chrono::steady_clock;

// What the server holds of a connection, whatever its stream.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void start() = 0;
  // Between requests or in the middle of a head: nothing is owed yet.
  virtual bool idle() const = 0;
  virtual void closeNow() = 0;
  // A deferred handler's answer, on the loop.
  virtual void answerLater(ServerResponse&& res) = 0;
  // Every step of a connection has a time limit; one timer of the server
  // looks at them all a few times a second, instead of a timer per step.
  bool late(Clock::time_point now) const { return now >= deadline_; }

 protected:
  void expiresAfter(milliseconds d) { deadline_ = Clock::now() + d; }
  void expiresNever() { deadline_ = Clock::time_point::max(); }

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace fenno::http_server_detail

namespace fenno::http_server_detail {

// One event loop and what its thread alone touches: the connections it
// runs and the timer that closes the late ones. The first loop also
// accepts, and hands each new connection to the next loop in turn.
struct EventLoop {
  boost::asio::io_context ioc{1};
  std::unordered_map<ConnBase*, std::shared_ptr<ConnBase>> conns;
  std::optional<boost::asio::steady_timer> sweep;
  bool sweepEnded = false;
  std::size_t connPeak = 0;
  bool stopping = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
};

}  // namespace fenno::http_server_detail

namespace fenno {

// How an answer given later finds its way back to the loop: the server
// clears `server` when it goes, after which answers go nowhere.
struct ReplyRoute {
  std::mutex mu;
  HttpServer::Impl* server = nullptr;
};

struct DeferredReply::State {
  std::shared_ptr<ReplyRoute> route;
  std::weak_ptr<http_server_detail::ConnBase> conn;
  boost::asio::io_context* loop = nullptr;  // the connection's; lives as long as the server
  std::atomic<bool> answered{false};
  ~State();
  void send(ServerResponse res);
};

struct HttpServer::Impl {
  using ConnBase = http_server_detail::ConnBase;
  using EventLoop = http_server_detail::EventLoop;
  using tcp = http_server_detail::tcp;
  enum class Phase { Idle, Bound, Serving, Done };

  // Declared first, destroyed last: connections and timers belong to them.
  // loops[0] accepts; set before serve(), never changed while serving.
  std::vector<std::unique_ptr<EventLoop>> loops;
  RouteTable routes;
  // Makes the connection for an accepted socket (plain unless TLS was set).
  std::function<std::shared_ptr<ConnBase>(EventLoop&, tcp::socket)> makeConn;
  bool tls = false;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool bindFailed = false;
  bool stopRequested = false;
  bool loopStarted = false;
  bool acceptEnded = false;
  bool acceptFailed = false;
  int acceptErrno = 0;
  std::size_t open = 0;  // connections not yet closed
  // Handlers running, whether or not their connection is. Counted without
  // `mu`: the loops and the thread answering deferred requests would take
  // turns on it for every request.
  std::atomic<std::size_t> handling{0};
  // Set (under `mu`) once shutdown() waits for `handling` to reach zero.
  std::atomic<bool> drainWaited{false};
  int port = -1;
  std::string addr;

  // The accepting loop's thread only.
  std::optional<tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> acceptRetry;
  std::size_t maxConns = 512;
  std::size_t nextLoop = 0;
  bool acceptStopped = false;

  std::shared_ptr<ReplyRoute> replyRoute = std::make_shared<ReplyRoute>();
  // Starts the loops' threads and the pool's.
  ThreadStarter startThread;
  std::optional<HandlerPool> pool;

  explicit Impl(ThreadStarter starter);
  ~Impl();

  void startAccept();
  void startSweep(EventLoop& loop);
  void onAcceptError(const boost::system::error_code& ec);
  void adopt(EventLoop& loop, tcp::socket socket);
  void refuseAtCap(tcp::socket& socket);
  void stopOnLoop(EventLoop& loop, bool drop);
  // On every loop, and waits for that (none is then running a step).
  void stopEverywhere(bool drop);
  // Posts the stop to every loop; `stopped(i)` runs on loop i after its own.
  void postStops(bool drop, const std::function<void(std::size_t)>& stopped = {});
  void endAccept(int err);
  void connClosed(EventLoop& loop, ConnBase* conn);
  void requestStop(bool drop);
  void handlerStarted() { handling.fetch_add(1); }
  void handlerEnded(std::size_t n = 1) {
    // Only shutdown() waits for this, and only for none left. Both sides
    // are sequentially consistent: either shutdown() sees zero, or this
    // sees it waiting and wakes it under the lock it waits with.
    if (handling.fetch_sub(n) == n && drainWaited.load()) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  }
};

}  // namespace fenno

namespace fenno::http_server_detail {

template <class Stream>
inline constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// One connection: (for TLS, a handshake,) read a head, check it, read the
// body, run the handler (on the pool, or on the loop for routes that never
// block), write the answer, and again while the peer keeps it.
template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Extra>
  Conn(HttpServer::Impl& server, EventLoop& loop, tcp::socket socket, Extra&... extra)
      : server_(server), loop_(loop), stream_(std::move(socket), extra...) {
    beast::error_code ec;
    tcp::endpoint peer = lowest().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(peer);
  }

  void start() override {
    if constexpr (kIsTls<Stream>) {
      expiresAfter(kHeadTimeout);
      stream_.async_handshake(Stream::server, withMemory([self = this->shared_from_this()](beast::error_code ec) {
        if (self->state_ == State::Closed) return;
        if (ec) return self->closeNow();
        self->next();
      }));
    } else {
      // An answer is written at once when the socket takes it (respond).
      beast::error_code ec;
      lowest().non_blocking(true, ec);
      if (ec) return closeNow();
      next();
    }
  }

  bool idle() const override { return state_ == State::Idle || state_ == State::Head; }

  void closeNow() override {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    beast::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    server_.connClosed(loop_, this);
  }

 private:
  enum class State { Idle, Head, Body, Handling, Writing, Lingering, Closed };

  tcp::socket& lowest() { return beast::get_lowest_layer(stream_); }

  // A handler for an operation this loop starts: its memory comes from
  // the connection (memory_), not the allocator.
  template <class F>
  auto withMemory(F&& f) {
    return asio::bind_allocator(HandlerAllocator<char>(memory_), std::forward<F>(f));
  }

  void next() {
    if (loop_.stopping) return closeNow();
    reader_.emplace(req_);
    // A connection that once carried a big head gives the memory back.
    if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
    if (buf_.size() > 0) {
      state_ = State::Head;
      begin(kHeadTimeout);
      return parse();
    }
    state_ = State::Idle;
    begin(kIdleTimeout);
    read();
  }

  // A step's time limit counts from when it first waits: a request that
  // came whole is served without looking at the clock for its head or body.
  void begin(milliseconds limit) { limit_ = limit; }
  void waits() {
    if (limit_ == milliseconds::zero()) return;
    expiresAfter(limit_);
    limit_ = milliseconds::zero();
  }

  void read() {
    waits();
    stream_.async_read_some(buf_.prepare(std::min(kReadChunk, buf_.max_size() - buf_.size())),
                            withMemory([self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ == State::Closed) return;
                              self->buf_.commit(n);
                              if (ec) return self->readFailed(ec);
                              if (self->state_ == State::Idle) {
                                self->state_ = State::Head;
                                self->begin(kHeadTimeout);
                              }
                              self->parse();
                            }));
  }

  static bool peerGone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
  }

  // Feeds what the buffer holds to the reader: the head, then (once the
  // route is known) the body; reads more while the request is not whole.
  void parse() {
    while (buf_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = reader_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return parseFailed(ec);
      if (state_ != State::Body) {
        if (!reader_->is_header_done()) break;
        if (!onHead()) return;
      }
      if (reader_->is_done()) return handle();
    }
    if (buf_.size() == buf_.max_size()) return refuse(state_ == State::Body ? 400 : 431);
    read();
  }

  void readFailed(const beast::error_code& ec) {
    // The peer stopped sending before the body's end but may still read:
    // what came is no request, and no handler sees it.
    if (state_ == State::Body && ec == asio::error::eof) return failedBody();
    if (peerGone(ec)) return closeNow();
    refuse(state_ == State::Body ? 400 : http_framing::parseErrorStatus(ec));
  }

  void parseFailed(const beast::error_code& ec) {
    if (state_ != State::Body) return refuse(http_framing::parseErrorStatus(ec));
    if (ec != http::error::body_limit) return refuse(400);
    // Past what we drain: answer what came, then close.
    closeAfter_ = true;
    handle();
  }

  void failedBody() {
    keepAlive_ = false;
    version_ = reader_->version();
    head_ = false;
    ServerResponse res;
    res.text(400, "failed to read body");
    respond(std::move(res));
  }

  // The head is whole: check it and find the route. False when the
  // request was answered, or waits for its 100 Continue to go out.
  bool onHead() {
    if (int status = reader_->headStatus(); status != 0) {
      refuse(status);
      return false;
    }
    http_framing::assignTargetPath(req_.path, req_.target);
    req_.rawQuery.assign(http_framing::targetRawQuery(req_.target));
    req_.remoteAddr.assign(remote_);

    int status = 0;
    route_ = server_.routes.lookup(req_.method, req_.path, status);
    status_ = status;
    std::size_t keep = http_framing::kMaxBodyBytes;
    if (route_ && route_->maxBody > 0) keep = std::min(route_->maxBody, keep);
    if (!route_) keep = 0;
    reader_->keepAtMost(keep);
    if (reader_->is_done()) return true;

    state_ = State::Body;
    begin(kBodyTimeout);
    reader_->eager(true);
    if (reader_->expectsContinue() && buf_.size() == 0) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      waits();
      asio::async_write(stream_, asio::buffer(kContinue),
                        withMemory([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (self->state_ == State::Closed) return;
                          if (ec) return self->closeNow();
                          self->read();
                        }));
      return false;
    }
    return true;
  }

  void handle() {
    state_ = State::Handling;
    limit_ = milliseconds::zero();
    expiresNever();
    req_.bodyTruncated = route_ != nullptr && reader_->truncated();
    keepAlive_ = reader_->keep_alive() && !closeAfter_;
    head_ = req_.method == "HEAD";
    version_ = reader_->version();
    if (!route_) {
      ServerResponse res;
      RouteTable::refuse(status_, res);
      return respond(std::move(res));
    }
    if (route_->maxBody == 0 && req_.bodyTruncated) {
      ServerResponse res;
      res.text(413, "request body too large");
      return respond(std::move(res));
    }
    if (route_->deferred) {
      server_.handlerStarted();
      auto state = std::make_shared<DeferredReply::State>();
      state->route = server_.replyRoute;
      state->conn = this->shared_from_this();
      state->loop = &loop_.ioc;
      try {
        route_->deferred(req_, DeferredReply(std::move(state)));
      } catch (const std::exception&) {
        // The DeferredReply, dropped unanswered, answers 500.
      }
      return;
    }
    if (route_->onLoop) {
      ServerResponse res;
      runHandler(*route_, req_, res);
      return respond(std::move(res));
    }
    // The request moves to the handler: it may outlive the connection.
    server_.handlerStarted();
    bool posted =
        server_.pool->post([self = this->shared_from_this(), route = route_, req = std::move(req_)]() mutable {
          ServerResponse res;
          runHandler(*route, req, res);
          self->server_.handlerEnded();
          asio::post(self->loop_.ioc,
                     [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
        });
    if (!posted) {
      server_.handlerEnded();
      keepAlive_ = false;
      ServerResponse res;
      res.text(503, "no handler thread free, try again later");
      res.headers.emplace_back("Retry-After", "1");
      respond(std::move(res));
    }
  }

  void answerLater(ServerResponse&& res) override {
    if (state_ != State::Handling) return;
    respond(std::move(res));
  }

  static void runHandler(const RouteTable::Route& route, const ServerRequest& req, ServerResponse& res) {
    try {
      route.handler(req, res);
    } catch (const std::exception&) {
      res = ServerResponse();
      res.text(500, "internal server error");
    }
  }

  void respond(ServerResponse&& res) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    if (loop_.stopping) keepAlive_ = false;
    answer_ = std::move(res);
    // A connection mostly gives the same answer head again: kept, not rebuilt.
    if (!headWire_.matches(answer_, version_, keepAlive_)) headWire_.build(answer_, version_, keepAlive_);
    std::array<asio::const_buffer, 2> out{asio::buffer(headWire_.text),
                                          head_ ? asio::const_buffer() : asio::buffer(answer_.body)};
    limit_ = milliseconds::zero();
    if constexpr (!kIsTls<Stream>) {
      // Mostly the socket takes the whole answer at once: no wait for it.
      beast::error_code ec;
      std::size_t n = lowest().write_some(out, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
      } else if (ec) {
        return closeNow();
      }
      for (auto& b : out) {
        const std::size_t step = std::min(n, b.size());
        b += step;
        n -= step;
      }
      if (out[0].size() + out[1].size() == 0) return writtenAtOnce();
    }
    expiresAfter(kWriteTimeout);
    asio::async_write(stream_, out, withMemory([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->answer_.body.clear();
      if (!self->keepAlive_) return self->linger();
      self->next();
    }));
  }

  void writtenAtOnce() {
    answer_.body.clear();
    if (!keepAlive_) return linger();
    // The next request goes through the loop: the stack stays flat, and
    // the other answers of a batch go out first, while the peer sends.
    asio::post(loop_.ioc, withMemory([self = this->shared_from_this()] {
      if (self->state_ != State::Closed) self->next();
    }));
  }

  // Answers a request the server refuses itself, then closes.
  void refuse(int status) {
    state_ = State::Writing;
    limit_ = milliseconds::zero();
    fixed_ = plainAnswer(status);
    expiresAfter(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(fixed_),
                      withMemory([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->closeNow();
                        self->linger();
                      }));
  }

  // Stop reading requests, say we are done sending, and drop what still
  // comes for a moment.
  void linger() {
    state_ = State::Lingering;
    beast::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    buf_.clear();
    expiresAfter(kLinger);
    drain();
  }

  void drain() {
    lowest().async_read_some(buf_.prepare(kReadChunk),
                             withMemory([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (self->state_ == State::Closed) return;
                               if (ec) return self->closeNow();
                               self->buf_.clear();
                               self->drain();
                             }));
  }

  static constexpr std::size_t kReadChunk = 4096;
  static constexpr std::size_t kKeptBuffer = 16384;

  HttpServer::Impl& server_;
  EventLoop& loop_;
  HandlerMemory memory_;  // before stream_: it outlives the operations
  Stream stream_;
  beast::flat_buffer buf_{http_framing::kMaxHeadBytes + 2 * kReadChunk};
  std::optional<http_framing::RequestReader> reader_;
  ServerResponse answer_;
  AnswerHead headWire_;
  std::string fixed_;
  ServerRequest req_;
  const RouteTable::Route* route_ = nullptr;
  int status_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool head_ = false;
  std::string remote_;
  State state_ = State::Idle;
  milliseconds limit_{0};  // of the step begun, until it waits (begin, waits)
};

}  // namespace fenno::http_server_detail
