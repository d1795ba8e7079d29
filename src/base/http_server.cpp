/*
 * Runs an HTTP server on top of httplib. Requests, whether taken before httplib's routing or
 * through a body reader, end in one dispatch that copies them into a ServerRequest, finds the
 * route, runs its handler and copies the ServerResponse back. The server's life is a phase guarded
 * by mu: bind, then serve, which blocks until a stop from another thread. The route tables have no
 * lock, so routes must be registered before serving starts.
 */
#include "base/http_server.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files.h"
#include "base/http_server_core.h"

namespace fenno {

namespace {

// Unread body left after an answer: drained up to this much (so the
// connection can be kept), beyond it the connection is closed.
constexpr std::size_t kServerMaxDrainBytes = std::size_t{256} << 10;

// Must name the same methods the Impl constructor registers with a reader: one listed only here
// would be passed on to httplib and never reach dispatch.
bool isServerBodyMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A host with a colon is an IPv6 address and gets brackets, to keep its colons apart from the
// port's: "::1" and "8080" give "[::1]:8080". An empty host gives ":8080".
std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

void ServerResponse::text(int code, std::string_view message) {
  status = code;
  contentType = "text/plain; charset=utf-8";
  body.assign(message);
  body.push_back('\n');
}

void ServerResponse::json(int code, std::string payload) {
  status = code;
  contentType = "application/json";
  body = std::move(payload);
}

struct HttpServer::Impl {
  struct Route {
    Handler handler;
    // 0 means no limit: dispatch turns it into npos.
    std::size_t maxBody = 0;
  };
  struct PathRoutes {
    std::map<std::string, Route> byMethod;
    std::optional<Route> anyMethod;
  };
  // Phases only move forward. Bound may go straight to Done when a stop came before serve(); a
  // failed bind leaves Idle, so it can be tried again.
  enum class Phase { Idle, Bound, Serving, Done };

  ServerCore core;
  std::map<std::string, PathRoutes> routes;
  std::optional<Route> notFound;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  bool bindFailed = false;
  bool stopRequested = false;
  // Keeps core.stop() to a single call when several stops overlap.
  bool coreStopped = false;
  int listenFd = -1;
  int port = -1;
  std::string addr;

  Impl() {
    core.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Requests that may carry a body go through the reader-handlers below.
      if (isServerBodyMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
      // No reader exists at this point, so the null tells dispatch that a body, if one was
      // announced, stays unread.
      dispatch(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    });
    httplib::Server::HandlerWithContentReader withBody =
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          dispatch(req, res, &reader);
        };
    // Any path at all, line breaks included.
    const std::string all = "[\\s\\S]*";
    core.Post(all, withBody);
    core.Put(all, withBody);
    core.Patch(all, withBody);
    core.Delete(all, withBody);
  }

  // serve() may still be running in another thread and uses this object, so the destructor stops
  // it and waits for the phase to leave Serving. A socket that was bound but never served is
  // closed here. Connections are joined last and without mu.
  ~Impl() {
    bool wasServing;
    {
      std::lock_guard<std::mutex> lock(mu);
      wasServing = phase == Phase::Serving;
    }
    if (wasServing) requestStop(true);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return phase != Phase::Serving; });
      if (phase == Phase::Bound && listenFd >= 0) ::close(listenFd);
    }
    core.joinConnections();
  }

  // Paths match exactly. A handler for the exact method goes before the any-method one. The
  // notFound route serves unknown paths only: a known path with the wrong method gives 405 even
  // when notFound is set. `status` is written only when the result is null.
  const Route* lookup(const std::string& method, const std::string& path, int& status) const {
    auto it = routes.find(path);
    if (it == routes.end()) {
      if (notFound) return &*notFound;
      status = 404;
      return nullptr;
    }
    auto m = it->second.byMethod.find(method);
    if (m != it->second.byMethod.end()) return &m->second;
    if (it->second.anyMethod) return &*it->second.anyMethod;
    status = 405;
    return nullptr;
  }

  static ServerRequest toServerRequest(const httplib::Request& req) {
    ServerRequest out;
    out.method = req.method;
    out.path = req.path;
    out.query.insert(req.params.begin(), req.params.end());
    size_t q = req.target.find('?');
    if (q != std::string::npos) out.rawQuery = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib files the peer's and our address among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      std::string lower = name;
      // Lowercase names give handlers one spelling to look up, whatever the client sent.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace(std::move(lower), value);  // the first value wins
    }
    out.remoteAddr = listenAddress(req.remote_addr, std::to_string(req.remote_port));
    return out;
  }

  // Reads the body: up to `keep` bytes into out.body, the rest dropped.
  static void readBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t keep,
                       ServerRequest& out) {
    // Go's rule: without framing a request has no body (reading would wait
    // for the peer to close).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return;
    std::size_t dropped = 0;
    bool gaveUp = false;
    bool ok = reader([&](const char* data, size_t n) {
      // With keep 10 and two chunks of 8 bytes, the first is kept whole; the second finds room for
      // 2, so 6 are dropped and the body is marked truncated. Reading goes on after that, to leave
      // the connection at the start of the next request.
      std::size_t room = keep - out.body.size();
      std::size_t take = std::min(room, n);
      out.body.append(data, take);
      if (take < n) {
        out.bodyTruncated = true;
        dropped += n - take;
        if (dropped > kServerMaxDrainBytes) {
          gaveUp = true;
          return false;
        }
      }
      return true;
    });
    if (!ok) {
      // The reader also reports failure when the callback stopped it, so gaveUp tells an oversized
      // body, which is only truncated, from a real read error. Either way unread bytes may remain,
      // and the connection can't be reused.
      out.bodyReadError = !gaveUp;
      ServerCore::closeAfterThisRequest();
    }
  }

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) const {
    ServerRequest sreq = toServerRequest(req);
    int status = 0;
    const Route* route = lookup(req.method, req.path, status);
    // The body is read before the handler runs, and even without a route (keep 0), so that a 404
    // or 405 need not cost the connection. The handler runs for a truncated or failed body too and
    // has to check the flags itself.
    if (reader) {
      std::size_t keep = 0;
      if (route) keep = route->maxBody > 0 ? route->maxBody : std::string::npos;
      readBody(req, *reader, keep, sreq);
      if (!route) sreq.bodyTruncated = false;
    } else if (req.has_header("Transfer-Encoding") ||
               (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      // httplib leaves the body of a GET or HEAD unread; what follows on
      // this connection could not be parsed.
      ServerCore::closeAfterThisRequest();
    }
    ServerResponse sres;
    if (!route) {
      sres.text(status, status == 405 ? "method not allowed" : "404 page not found");
    } else {
      try {
        route->handler(sreq, sres);
      } catch (const std::exception&) {
        // Starts afresh, so nothing the handler had already filled in goes out with the 500.
        sres = ServerResponse();
        sres.text(500, "internal server error");
      }
    }
    res.status = sres.status;
    if (!sres.contentType.empty()) res.set_header("Content-Type", sres.contentType);
    res.body = std::move(sres.body);
  }

  // Before Serving this only leaves the flag, which serve() checks under the same lock. While
  // serving, it also ends the accept loop. `drop` is true for close() and the destructor, false
  // for shutdown().
  void requestStop(bool drop) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopRequested = true;
    }
    core.beginShutdown(drop);
    std::unique_lock<std::mutex> lock(mu);
    // Looked at again after each wait, because wait_for releases mu and serve() may finish, or
    // another stop may get there first.
    if (phase != Phase::Serving || coreStopped) return;
    // httplib ignores stop() until its accept loop runs.
    while (phase == Phase::Serving && !core.is_running()) cv.wait_for(lock, std::chrono::milliseconds(1));
    if (phase == Phase::Serving && !coreStopped) {
      coreStopped = true;
      core.stop();
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

void HttpServer::handle(const std::string& path, const std::string& method, Handler handler,
                        std::size_t maxBody) {
  Impl::PathRoutes& routes = impl_->routes[path];
  Impl::Route route{std::move(handler), maxBody};
  // An empty method registers the fallback for methods without their own handler. Registering the
  // same path and method again replaces the earlier route.
  if (method.empty()) {
    routes.anyMethod = std::move(route);
  } else {
    routes.byMethod[method] = std::move(route);
  }
}

void HttpServer::handleNotFound(Handler handler, std::size_t maxBody) {
  impl_->notFound = Impl::Route{std::move(handler), maxBody};
}

Error HttpServer::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  // Takes mu itself, so it must not be called with the lock held. Setting bindFailed releases a
  // thread in waitUntilServing, which would otherwise wait for a phase that never comes.
  auto fail = [&s](std::string message) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.bindFailed = true;
    s.cv.notify_all();
    return makeError(std::move(message));
  };
  if (port < 0 || port > 65535) return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Not through fail: the earlier bind still stands, so bindFailed must stay as it is.
    if (s.phase != Impl::Phase::Idle) return makeError("listen tcp: server already bound");
  }
  const std::string portText = std::to_string(port);
  const std::string addr = listenAddress(host, portText);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) return fail("listen tcp: lookup " + host + ": no such host");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> info(found, ::freeaddrinfo);

  // Only the first address found is tried.
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail("listen tcp " + addr + ": socket: " + errnoText(errno));
  // SO_REUSEADDR only: a port that another server holds must fail to bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted sockets inherit it: answers go out without Nagle's delay.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("listen tcp " + addr + ": bind: " + errnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen tcp " + addr + ": listen: " + errnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // For port 0 the system picks a free port, and getsockname is how port() comes to report the
  // real one. `addr`, used in error texts, keeps the number asked for.
  int boundPort = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }

  std::lock_guard<std::mutex> lock(s.mu);
  s.core.adoptListener(fd);
  s.listenFd = fd;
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
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.phase != Impl::Phase::Bound) {
      if (s.stopRequested || s.phase == Impl::Phase::Done) return Error();
      return makeError("http: server is not bound");
    }
    // A stop that came between bind and serve did not touch the core's accept loop, so the socket
    // is closed here and no connection is accepted.
    if (s.stopRequested) {
      ::close(s.listenFd);
      s.phase = Impl::Phase::Done;
      s.cv.notify_all();
      return Error();
    }
    s.phase = Impl::Phase::Serving;
    s.cv.notify_all();
  }
  // Blocks for as long as the server runs, so mu is released first: port(), requestStop and
  // waitUntilServing need it meanwhile.
  bool ok = s.core.listen_after_bind();
  std::lock_guard<std::mutex> lock(s.mu);
  s.phase = Impl::Phase::Done;
  s.cv.notify_all();
  // An accept loop that ends after a requested stop is a normal end, not an error.
  if (!ok && !s.stopRequested) return makeError("accept tcp " + s.addr + ": accept: " + errnoText(errno));
  return Error();
}

void HttpServer::close() { impl_->requestStop(true); }

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  // One point in time for both waits: of 5 seconds, if the accept loop takes 2 to end, the
  // connections have 3 left.
  auto until = std::chrono::steady_clock::now() + deadline;
  impl_->requestStop(false);
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (!impl_->cv.wait_until(lock, until, [this] { return impl_->phase != Impl::Phase::Serving; }))
      return false;
  }
  return impl_->core.joinConnectionsUntil(until);
}

void HttpServer::waitUntilServing() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Returning does not mean the server is up: a failed bind, a stop or an already finished run
  // ends the wait as well.
  impl_->cv.wait(lock, [this] {
    return impl_->phase == Impl::Phase::Serving || impl_->phase == Impl::Phase::Done || impl_->bindFailed ||
           impl_->stopRequested;
  });
}

}  // namespace fenno
