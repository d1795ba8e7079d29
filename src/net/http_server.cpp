#include "net/http_server.h"

// Design: one event-loop thread owns the listening socket and every
// connection (accept, read, parse, write, time limits), so an idle or
// trickling client costs a socket and a small buffer, never a thread. With
// useEventLoops(n) there are n loops, each with a thread of its own that
// alone touches its connections and its sweep timer; the first also
// accepts, into the loops in turn. The loops' threads and the pool's come
// from the server's ThreadStarter; serve() starts every loop before any
// gets work, so one that cannot start leaves nothing waiting for it.
// A connection reads its requests straight into a ServerRequest it keeps
// (http_framing::RequestReader) and writes an answer at once when the
// socket takes it.
// Handlers run on a HandlerPool and hand their answer back to the loop,
// but for routes set with handleOnLoop, which never block and answer on
// the loop at once, and handleDeferred, which run on the loop and answer
// later through a DeferredReply that posts the answer back. Each step of a
// connection sets a deadline; one sweep timer closes the late ones.
// `mu` guards the lifecycle fields that serve(), shutdown() and close()
// share with the loop (the count of running handlers is an atomic beside
// it, touched per request); ReplyRoute's lock guards the way back for deferred
// answers (cleared when the server goes); connection state is touched by
// its loop's thread only.

#include <cerrno>
#include <future>
#include <string>

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_server_impl.h"
#include "os/files.h"

namespace fenno {

namespace http_server_detail {

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

namespace {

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

std::string plainAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(statusReason(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

void writeAnswerHead(std::string& out, const ServerResponse& res, unsigned version, bool keepAlive) {
  const auto code = static_cast<unsigned>(res.status);
  out.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out += std::to_string(code);
  out += ' ';
  if (http::int_to_status(code) == http::status::unknown) {
    out += "status code " + std::to_string(code);
  } else {
    beast::string_view reason = http::obsolete_reason(http::int_to_status(code));
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    // A header the handler made can never split the answer.
    if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
      return;
    out.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : res.headers) line(name, value);
  if (!res.contentType.empty()) line("Content-Type", res.contentType);
  if (!(code / 100 == 1 || code == 204 || code == 304)) line("Content-Length", std::to_string(res.body.size()));
  if (version == 10 && keepAlive) line("Connection", "keep-alive");
  if (version != 10 && !keepAlive) line("Connection", "close");
  out += "\r\n";
}

}  // namespace http_server_detail

namespace {

using namespace http_server_detail;

// How often the connections' time limits are looked at.
constexpr milliseconds kSweepEvery = milliseconds(100);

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

}  // namespace

std::string portRangeError(long long port) {
  return "listening on port " + std::to_string(port) + ": out of range (0 to 65535)";
}

void DeferredReply::operator()(ServerResponse res) const {
  if (state_) state_->send(std::move(res));
}

DeferredReply::State::~State() {
  if (!answered.load()) {
    ServerResponse res;
    res.text(500, "internal server error");
    send(std::move(res));
  }
}

void DeferredReply::State::send(ServerResponse res) {
  if (answered.exchange(true)) return;
  std::lock_guard<std::mutex> lock(route->mu);
  HttpServer::Impl* server = route->server;
  if (server == nullptr) return;
  server->handlerEnded();
  asio::post(*loop, [conn = std::move(conn), res = std::move(res)]() mutable {
    if (auto c = conn.lock()) c->answerLater(std::move(res));
  });
}

void DeferredReply::answerAll(std::vector<std::pair<DeferredReply, ServerResponse>> batch) {
  using Answer = std::pair<std::weak_ptr<ConnBase>, ServerResponse>;
  std::size_t i = 0;
  while (i < batch.size()) {
    // The run of replies to one server goes to each of its loops in one step.
    const std::shared_ptr<ReplyRoute> route = batch[i].first.state_ ? batch[i].first.state_->route : nullptr;
    std::vector<std::pair<asio::io_context*, std::vector<Answer>>> perLoop;
    std::size_t answered = 0;
    std::size_t j = i;
    for (; j < batch.size(); j++) {
      const auto& state = batch[j].first.state_;
      if (!state || state->route != route) break;
      if (state->answered.exchange(true)) continue;
      auto to = std::find_if(perLoop.begin(), perLoop.end(), [&](const auto& p) { return p.first == state->loop; });
      if (to == perLoop.end()) {
        to = perLoop.insert(perLoop.end(), {state->loop, {}});
        to->second.reserve(batch.size() - j);
      }
      // Answered: the state needs its connection no more.
      to->second.emplace_back(std::move(state->conn), std::move(batch[j].second));
      answered++;
    }
    if (j == i) {  // a reply without state: nothing to answer
      i++;
      continue;
    }
    i = j;
    std::lock_guard<std::mutex> lock(route->mu);
    HttpServer::Impl* server = route->server;
    if (server == nullptr) continue;
    // One lock for the batch: the loops take the same one for each request.
    if (answered > 0) server->handlerEnded(answered);
    for (auto& [loop, answers] : perLoop) {
      asio::post(*loop, [answers = std::move(answers)]() mutable {
        for (auto& [conn, res] : answers) {
          if (auto c = conn.lock()) c->answerLater(std::move(res));
        }
      });
    }
  }
}

HttpServer::Impl::Impl(ThreadStarter starter) : startThread(std::move(starter)) {
  replyRoute->server = this;
  loops.push_back(std::make_unique<EventLoop>());
  pool.emplace(kMaxHandlerThreads, startThread);
  makeConn = [this](EventLoop& loop, tcp::socket socket) -> std::shared_ptr<ConnBase> {
    return std::make_shared<http_server_detail::Conn<tcp::socket>>(*this, loop, std::move(socket));
  };
}

HttpServer::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(replyRoute->mu);
    replyRoute->server = nullptr;
  }
  bool started;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopRequested = true;
    cv.notify_all();
    started = loopStarted;
  }
  if (!started) return;
  // Drop every connection and wait for that on the loops, so none starts
  // a handler once the pool is gone.
  stopEverywhere(true);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return phase != Phase::Serving; });
  }
  pool.reset();  // handlers still running finish; their answers go nowhere
  // The loops end once the cancelled operations have completed.
  for (auto& loop : loops) {
    asio::post(loop->ioc, [l = loop.get()] {
      l->sweepEnded = true;
      if (l->sweep) l->sweep->cancel();
      l->work.reset();
    });
  }
  for (auto& loop : loops) loop->thread.join();
}

void HttpServer::Impl::stopEverywhere(bool drop) {
  std::vector<std::promise<void>> done(loops.size());
  postStops(drop, [&done](std::size_t i) { done[i].set_value(); });
  for (auto& d : done) d.get_future().wait();
}

void HttpServer::Impl::postStops(bool drop, const std::function<void(std::size_t)>& stopped) {
  for (std::size_t i = 0; i < loops.size(); i++) {
    asio::post(loops[i]->ioc, [this, i, drop, stopped] {
      if (i == 0) endAccept(0);  // the acceptor runs on the first loop
      stopOnLoop(*loops[i], drop);
      if (stopped) stopped(i);
    });
  }
}

void HttpServer::Impl::startSweep(EventLoop& loop) {
  if (loop.sweepEnded) return;
  if (!loop.sweep) loop.sweep.emplace(loop.ioc);
  loop.sweep->expires_after(kSweepEvery);
  loop.sweep->async_wait([this, &loop](beast::error_code ec) {
    if (ec || loop.sweepEnded) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<ConnBase>> late;
    for (auto& [ptr, conn] : loop.conns) {
      if (conn->late(now)) late.push_back(conn);
    }
    for (auto& conn : late) conn->closeNow();
    startSweep(loop);
  });
}

void HttpServer::Impl::startAccept() {
  if (acceptStopped) return;
  // Accepted straight into the loop that will run the connection.
  EventLoop& to = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(to.ioc, [this, &to](beast::error_code ec, tcp::socket socket) {
    if (acceptStopped) return;
    if (ec) return onAcceptError(ec);
    bool atCap;
    {
      std::lock_guard<std::mutex> lock(mu);
      atCap = open >= maxConns;
      if (!atCap) open++;
    }
    if (atCap) {
      refuseAtCap(socket);
    } else if (&to == loops[0].get()) {
      adopt(to, std::move(socket));
    } else {
      asio::post(to.ioc, [this, &to, socket = std::move(socket)]() mutable { adopt(to, std::move(socket)); });
    }
    startAccept();
  });
}

void HttpServer::Impl::adopt(EventLoop& loop, tcp::socket socket) {
  std::shared_ptr<ConnBase> conn = makeConn(loop, std::move(socket));
  loop.conns.emplace(conn.get(), conn);
  loop.connPeak = std::max(loop.connPeak, loop.conns.size());
  if (loop.stopping) return conn->closeNow();  // stopped while it was handed over
  conn->start();
}

void HttpServer::Impl::onAcceptError(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  int err = ec.value();
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    // Out of descriptors: wait for some to be given back, as Go does.
    acceptRetry.emplace(loops[0]->ioc, milliseconds(50));
    acceptRetry->async_wait([this](beast::error_code e) {
      if (!e) startAccept();
    });
    return;
  }
  if (err == ECONNABORTED || err == EPERM || err == EPROTO || err == EINTR) return startAccept();
  endAccept(err);
}

// At the cap a new connection is told so at once instead of waiting.
void HttpServer::Impl::refuseAtCap(tcp::socket& socket) {
  static const std::string answer = plainAnswer(503);
  // A TLS peer could not read it before a handshake.
  if (!tls) {
    ssize_t sent = ::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void HttpServer::Impl::endAccept(int err) {
  acceptStopped = true;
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

void HttpServer::Impl::stopOnLoop(EventLoop& loop, bool drop) {
  loop.stopping = true;
  std::vector<std::shared_ptr<ConnBase>> all;
  all.reserve(loop.conns.size());
  for (auto& [ptr, conn] : loop.conns) all.push_back(conn);
  for (auto& conn : all) {
    if (drop || conn->idle()) conn->closeNow();
  }
}

void HttpServer::Impl::connClosed(EventLoop& loop, ConnBase* conn) {
  loop.conns.erase(conn);
  if (loop.connPeak >= kTrimAfterConnections && loop.conns.size() <= loop.connPeak / 8) {
    ::malloc_trim(0);
    loop.connPeak = loop.conns.size();
  }
  std::lock_guard<std::mutex> lock(mu);
  if (--open == 0) cv.notify_all();
}

void HttpServer::Impl::requestStop(bool drop) {
  std::lock_guard<std::mutex> lock(mu);
  stopRequested = true;
  cv.notify_all();
  if (!loopStarted) return;
  postStops(drop);
}

HttpServer::HttpServer() : HttpServer(startThread) {}

HttpServer::HttpServer(ThreadStarter startThread) : impl_(std::make_unique<Impl>(std::move(startThread))) {}

HttpServer::~HttpServer() = default;

void HttpServer::handle(const std::string& path, const std::string& method, Handler handler,
                        std::size_t maxBody) {
  impl_->routes.add(path, method, std::move(handler), maxBody);
}

void HttpServer::handleOnLoop(const std::string& path, const std::string& method, Handler handler,
                              std::size_t maxBody) {
  impl_->routes.add(path, method, std::move(handler), maxBody, true);
}

void HttpServer::handleDeferred(const std::string& path, const std::string& method, DeferredHandler handler,
                                std::size_t maxBody) {
  impl_->routes.addDeferred(path, method, std::move(handler), maxBody);
}

void HttpServer::handleNotFound(Handler handler, std::size_t maxBody) {
  impl_->routes.setNotFound(std::move(handler), maxBody);
}

void HttpServer::useEventLoops(std::size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->loopStarted) return;
  while (impl_->loops.size() < std::max<std::size_t>(n, 1)) impl_->loops.push_back(std::make_unique<EventLoop>());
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
  s.acceptor.emplace(s.loops[0]->ioc);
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
  // Every loop runs before it is given work: when one cannot be started,
  // the others end at once and nothing is left that waits for it.
  for (auto& loop : s.loops) loop->work.emplace(loop->ioc.get_executor());
  for (std::size_t i = 0; i < s.loops.size(); i++) {
    try {
      s.loops[i]->thread = s.startThread([l = s.loops[i].get()] { l->ioc.run(); });
    } catch (const std::exception& e) {
      for (auto& loop : s.loops) loop->work.reset();
      for (std::size_t j = 0; j < i; j++) s.loops[j]->thread.join();
      s.phase = Impl::Phase::Done;
      s.cv.notify_all();
      return makeError(std::string("http: starting an event loop: ") + e.what());
    }
  }
  s.phase = Impl::Phase::Serving;
  s.loopStarted = true;
  for (auto& loop : s.loops) asio::post(loop->ioc, [&s, l = loop.get()] { s.startSweep(*l); });
  asio::post(s.loops[0]->ioc, [&s] { s.startAccept(); });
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
  impl_->drainWaited = true;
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
