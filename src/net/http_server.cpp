#include "net/http_server.h"

// Design: one event-loop thread owns the listening socket and every
// connection (accept, read, parse, write, time limits), so an idle or
// trickling client costs a socket and a small buffer, never a thread.
// Handlers run on a HandlerPool and hand their answer back to the loop.
// `mu` guards the lifecycle fields that serve(), shutdown() and close()
// share with the loop; connection state is touched by the loop thread only.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "os/files.h"
#include "net/http_server_framing.h"
#include "net/http_server_pool.h"
#include "net/http_server_routes.h"

namespace fenno {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Between requests on a kept connection.
constexpr milliseconds kIdleTimeout = seconds(5);
// From the first byte of a request head to its end.
constexpr milliseconds kHeadTimeout = seconds(10);
// For a whole request body, and for writing a whole answer.
constexpr milliseconds kBodyTimeout = seconds(30);
constexpr milliseconds kWriteTimeout = seconds(10);
// After answering without reading all the peer sent, we read and drop for
// a moment before closing, so the peer sees our answer rather than a reset.
constexpr milliseconds kLinger = milliseconds(500);
constexpr std::size_t kMaxHandlerThreads = 64;
constexpr std::size_t kMaxConnectionsCap = 8192;
// Once this many connections were open and most have gone, the memory they
// held goes back to the system (the allocator keeps it otherwise).
constexpr std::size_t kTrimAfterConnections = 256;
// Descriptors kept free for everything else the process opens.
constexpr rlim_t kSpareDescriptors = 128;

std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string endpointText(const tcp::endpoint& ep) {
  return listenAddress(ep.address().to_string(), std::to_string(ep.port()));
}

// Go's server raises the soft descriptor limit to the hard one; so do we,
// and size the connection cap from it.
std::size_t connectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 512;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > kMaxConnectionsCap + kSpareDescriptors)
    return kMaxConnectionsCap;
  return lim.rlim_cur > 2 * kSpareDescriptors ? static_cast<std::size_t>(lim.rlim_cur - kSpareDescriptors)
                                              : static_cast<std::size_t>(lim.rlim_cur / 2);
}

// The fixed answers the server gives itself, on a connection it then closes.
std::string plainAnswer(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

std::string_view statusReason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

std::string portRangeError(long long port) {
  return "listening on port " + std::to_string(port) + ": out of range (0 to 65535)";
}

struct HttpServer::Impl {
  class Conn;
  enum class Phase { Idle, Bound, Serving, Done };

  // Declared first, destroyed last: connections and timers belong to it.
  asio::io_context ioc{1};
  RouteTable routes;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool bindFailed = false;
  bool stopRequested = false;
  bool loopStarted = false;
  bool acceptEnded = false;
  bool acceptFailed = false;
  int acceptErrno = 0;
  std::size_t open = 0;      // connections not yet closed
  std::size_t handling = 0;  // handlers running, whether or not their connection is
  int port = -1;
  std::string addr;

  // Loop thread only.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  std::size_t maxConns = 512;
  std::size_t connPeak = 0;
  bool stopping = false;

  std::optional<HandlerPool> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread loop;

  Impl() { pool.emplace(kMaxHandlerThreads); }
  ~Impl();

  void startAccept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void refuseAtCap(tcp::socket& socket);
  void stopOnLoop(bool drop);
  void endAccept(int err);
  void connClosed(Conn* conn);
  void requestStop(bool drop);
  void handlerStarted() {
    std::lock_guard<std::mutex> lock(mu);
    handling++;
  }
  void handlerEnded() {
    std::lock_guard<std::mutex> lock(mu);
    handling--;
    cv.notify_all();
  }
};

// One connection: read a head, check it, read the body, run the handler on
// the pool, write the answer, and again while the peer keeps it.
class HttpServer::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(peer);
  }

  void start() { next(); }

  // Between requests or in the middle of a head: nothing is owed yet.
  bool idle() const { return state_ == State::Idle || state_ == State::Head; }

  void closeNow() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.connClosed(this);
  }

 private:
  enum class State { Idle, Head, Body, Handling, Writing, Lingering, Closed };

  void next() {
    if (server_.stopping) return closeNow();
    parser_.emplace();
    http_framing::configureParser(*parser_);
    // A connection that once carried a big head gives the memory back.
    if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
    if (buf_.size() > 0) return readHead();
    state_ = State::Idle;
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ == State::Closed) return;
                              if (ec) return self->closeNow();
                              self->buf_.commit(n);
                              self->readHead();
                            });
  }

  void readHead() {
    state_ = State::Head;
    stream_.expires_after(kHeadTimeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted)
        return closeNow();
      return refuse(http_framing::parseErrorStatus(ec));
    }
    const http_framing::RequestHead& head = parser_->get();
    if (int status = http_framing::checkHead(head); status != 0) return refuse(status);

    req_ = ServerRequest();
    std::string_view target(head.target().data(), head.target().size());
    req_.method.assign(head.method_string().data(), head.method_string().size());
    req_.path = http_framing::targetPath(target);
    req_.rawQuery.assign(http_framing::targetRawQuery(target));
    req_.query = http_framing::parseQuery(req_.rawQuery);
    for (const auto& field : head) {
      std::string name(field.name_string().data(), field.name_string().size());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req_.headers.emplace(std::move(name), std::string(field.value().data(), field.value().size()));
    }
    req_.remoteAddr = remote_;

    int status = 0;
    route_ = server_.routes.lookup(req_.method, req_.path, status);
    status_ = status;
    std::size_t keep = http_framing::kMaxBodyBytes;
    if (route_ && route_->maxBody > 0) keep = std::min(route_->maxBody, keep);
    if (!route_) keep = 0;
    parser_->get().body().keep = keep;

    if (parser_->is_done()) return handle();
    state_ = State::Body;
    stream_.expires_after(kBodyTimeout);
    auto readBody = [self = shared_from_this()] {
      http::async_read(self->stream_, self->buf_, *self->parser_,
                       [self](beast::error_code ec, std::size_t) { self->onBody(ec); });
    };
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") && buf_.size() == 0) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this(), readBody](beast::error_code ec, std::size_t) {
                          if (self->state_ == State::Closed) return;
                          if (ec) return self->closeNow();
                          readBody();
                        });
      return;
    }
    readBody();
  }

  void onBody(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit) {
      // Past what we drain: answer what came, then close.
      closeAfter_ = true;
    } else if (ec == beast::error::timeout || ec == http::error::partial_message || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return closeNow();
    } else if (ec) {
      return refuse(400);
    }
    handle();
  }

  void handle() {
    state_ = State::Handling;
    stream_.expires_never();
    http_framing::CappedBody::value_type& body = parser_->get().body();
    req_.body = std::move(body.data);
    req_.bodyTruncated = route_ != nullptr && body.truncated();
    keepAlive_ = parser_->keep_alive() && !closeAfter_;
    head_ = req_.method == "HEAD";
    version_ = parser_->get().version();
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
    // The request moves to the handler: it may outlive the connection.
    server_.handlerStarted();
    server_.pool->post([self = shared_from_this(), route = route_, req = std::move(req_)]() mutable {
      ServerResponse res;
      try {
        route->handler(req, res);
      } catch (const std::exception&) {
        res = ServerResponse();
        res.text(500, "internal server error");
      }
      self->server_.handlerEnded();
      asio::post(self->server_.ioc,
                 [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
    });
  }

  void respond(ServerResponse res) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    if (server_.stopping) keepAlive_ = false;
    auto& out = answer_.emplace();
    out.version(version_);
    out.result(static_cast<unsigned>(res.status));
    if (http::int_to_status(static_cast<unsigned>(res.status)) == http::status::unknown)
      out.reason("status code " + std::to_string(res.status));
    if (!res.contentType.empty()) out.set(http::field::content_type, res.contentType);
    out.body() = std::move(res.body);
    out.keep_alive(keepAlive_);
    out.prepare_payload();
    if (head_) out.body().clear();  // Content-Length still tells the size
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state_ == State::Closed) return;
      self->answer_.reset();
      if (ec) return self->closeNow();
      if (!self->keepAlive_) return self->linger();
      self->next();
    });
  }

  // Answers a request the server refuses itself, then closes.
  void refuse(int status) {
    state_ = State::Writing;
    fixed_ = plainAnswer(status, statusReason(status));
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(fixed_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->closeNow();
                        self->linger();
                      });
  }

  // Stop reading requests, say we are done sending, and drop what still
  // comes for a moment.
  void linger() {
    state_ = State::Lingering;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buf_.clear();
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->state_ == State::Closed) return;
                              if (ec) return self->closeNow();
                              self->buf_.clear();
                              self->drain();
                            });
  }

  static constexpr std::size_t kReadChunk = 4096;
  static constexpr std::size_t kKeptBuffer = 16384;

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_{http_framing::kMaxHeadBytes + 2 * kReadChunk};
  std::optional<http_framing::RequestParser> parser_;
  std::optional<http::response<http::string_body>> answer_;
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
};

HttpServer::Impl::~Impl() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopRequested = true;
    cv.notify_all();
    started = loopStarted;
  }
  if (!started) return;
  // Drop every connection and wait for that on the loop, so none starts a
  // handler once the pool is gone.
  std::promise<void> dropped;
  asio::post(ioc, [this, &dropped] {
    stopOnLoop(true);
    dropped.set_value();
  });
  dropped.get_future().wait();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return phase != Phase::Serving; });
  }
  pool.reset();  // handlers still running finish; their answers go nowhere
  // The loop ends once the cancelled operations have completed.
  asio::post(ioc, [this] { work.reset(); });
  loop.join();
}

void HttpServer::Impl::startAccept() {
  if (stopping) return;
  acceptor->async_accept(
      [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    int err = ec.value();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: wait for some to be given back, as Go does.
      acceptRetry.emplace(ioc, milliseconds(50));
      acceptRetry->async_wait([this](beast::error_code e) {
        if (!e) startAccept();
      });
      return;
    }
    if (err == ECONNABORTED || err == EPERM || err == EPROTO || err == EINTR) return startAccept();
    return endAccept(err);
  }
  if (conns.size() >= maxConns) {
    refuseAtCap(socket);
  } else {
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    conns.emplace(conn.get(), conn);
    connPeak = std::max(connPeak, conns.size());
    {
      std::lock_guard<std::mutex> lock(mu);
      open++;
    }
    conn->start();
  }
  startAccept();
}

// At the cap a new connection is told so at once instead of waiting.
void HttpServer::Impl::refuseAtCap(tcp::socket& socket) {
  static const std::string answer = plainAnswer(503, statusReason(503));
  ssize_t sent = ::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void HttpServer::Impl::endAccept(int err) {
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  std::lock_guard<std::mutex> lock(mu);
  if (!acceptEnded) {
    acceptEnded = true;
    acceptFailed = err != 0;
    acceptErrno = err;
  }
  cv.notify_all();
}

void HttpServer::Impl::stopOnLoop(bool drop) {
  stopping = true;
  endAccept(0);
  std::vector<std::shared_ptr<Conn>> all;
  all.reserve(conns.size());
  for (auto& [ptr, conn] : conns) all.push_back(conn);
  for (auto& conn : all) {
    if (drop || conn->idle()) conn->closeNow();
  }
}

void HttpServer::Impl::connClosed(Conn* conn) {
  conns.erase(conn);
  if (connPeak >= kTrimAfterConnections && conns.size() <= connPeak / 8) {
    ::malloc_trim(0);
    connPeak = conns.size();
  }
  std::lock_guard<std::mutex> lock(mu);
  open--;
  cv.notify_all();
}

void HttpServer::Impl::requestStop(bool drop) {
  std::lock_guard<std::mutex> lock(mu);
  stopRequested = true;
  cv.notify_all();
  if (loopStarted) asio::post(ioc, [this, drop] { stopOnLoop(drop); });
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

void HttpServer::handle(const std::string& path, const std::string& method, Handler handler,
                        std::size_t maxBody) {
  impl_->routes.add(path, method, std::move(handler), maxBody);
}

void HttpServer::handleNotFound(Handler handler, std::size_t maxBody) {
  impl_->routes.setNotFound(std::move(handler), maxBody);
}

Error HttpServer::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  auto fail = [&s](std::string message) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.bindFailed = true;
    s.cv.notify_all();
    return makeError(std::move(message));
  };
  if (port < 0 || port > 65535) return fail(portRangeError(port));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.phase != Impl::Phase::Idle) return makeError("listening: the server is bound already");
  }
  const std::string portText = std::to_string(port);
  const std::string addr = listenAddress(host, portText);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) return fail("listening on " + addr + ": no address found for " + host);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> info(found, ::freeaddrinfo);

  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail("listening on " + addr + ": " + errnoText(errno));
  // SO_REUSEADDR only: a port that another server holds must fail to bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted sockets inherit it: answers go out without Nagle's delay.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listening on " + addr + ": " + errnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listening on " + addr + ": " + errnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int boundPort = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }

  beast::error_code ec;
  s.acceptor.emplace(s.ioc);
  s.acceptor->assign(found->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    s.acceptor.reset();
    return fail("listening on " + addr + ": " + ec.message());
  }
  s.maxConns = connectionCap();

  std::lock_guard<std::mutex> lock(s.mu);
  s.port = boundPort;
  s.addr = addr;
  s.phase = Impl::Phase::Bound;
  return Error();
}

int HttpServer::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

Error HttpServer::serve() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.phase != Impl::Phase::Bound) {
    if (s.stopRequested || s.phase == Impl::Phase::Done) return Error();
    return makeError("http: server is not bound");
  }
  if (s.stopRequested) {
    s.phase = Impl::Phase::Done;
    s.cv.notify_all();
    return Error();
  }
  s.phase = Impl::Phase::Serving;
  s.loopStarted = true;
  s.work.emplace(s.ioc.get_executor());
  asio::post(s.ioc, [&s] { s.startAccept(); });
  s.loop = std::thread([&s] { s.ioc.run(); });
  s.cv.notify_all();
  s.cv.wait(lock, [&s] { return s.acceptEnded; });
  s.phase = Impl::Phase::Done;
  s.cv.notify_all();
  if (s.acceptFailed && !s.stopRequested)
    return makeError("accept tcp " + s.addr + ": accept: " + errnoText(s.acceptErrno));
  return Error();
}

void HttpServer::close() { impl_->requestStop(true); }

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  impl_->requestStop(false);
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_until(lock, until, [this] {
    return impl_->phase != Impl::Phase::Serving && impl_->open == 0 && impl_->handling == 0;
  });
}

void HttpServer::waitUntilServing() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] {
    return impl_->phase == Impl::Phase::Serving || impl_->phase == Impl::Phase::Done || impl_->bindFailed ||
           impl_->stopRequested;
  });
}

}  // namespace fenno
