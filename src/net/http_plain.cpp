#include "net/http_plain.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/thread_annotations.h"

namespace fenno {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Response heads larger than this are refused (libcurl's own limit is lower).
constexpr std::size_t kMaxResponseHeadBytes = std::size_t{1} << 20;

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// libcurl takes these proxy settings for http:// URLs (never HTTP_PROXY).
bool proxyConfigured() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    // A variable that is set but empty counts as no proxy.
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool plainHostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

bool validHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The shortest bracketed address is "[::]", four characters. Only the characters are checked
    // here; lookUp parses the address itself.
    if (host.size() < 4 || host.back() != ']') return false;
    for (size_t i = 1; i + 1 < host.size(); i++) {
      unsigned char c = static_cast<unsigned char>(host[i]);
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (unsigned char c : host) {
    if (!plainHostChar(c)) return false;
  }
  return true;
}

// Only what libcurl sends unchanged: no spaces, controls or non-ASCII (it
// would escape or refuse them) and no dot segments (it would remove them).
bool validTarget(const std::string& target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  std::string_view path(target);
  path = path.substr(0, path.find('?'));
  // Refuses any path segment that starts with a dot, "/.well-known" as well as "/..", which leaves
  // those URLs to libcurl. Dots in the query are fine.
  return path.find("/.") == std::string_view::npos;
}

// Port 80 is left out as the scheme's default: "h" for 80, "h:8080" for 8080.
std::string hostHeader(const PlainTarget& to) { return to.port == "80" ? to.host : to.host + ":" + to.port; }

std::string addressText(const tcp::endpoint& ep) { return ep.address().to_string(); }

// When the peer's address can't be read, the fields keep what they had.
void setRemoteAddress(TransportFailure& f, const beast::tcp_stream& stream) {
  boost::system::error_code ec;
  auto remote = stream.socket().remote_endpoint(ec);
  if (!ec) {
    f.remoteIP = addressText(remote);
    f.remotePort = remote.port();
  }
}

// Only the system category's values are errno numbers; errors of Beast or HTTP parsing give 0.
long systemErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

// Runs one asynchronous step to its end on `ioc`.
template <class Start>
boost::system::error_code runStep(asio::io_context& ioc, Start start) {
  // The handler takes further arguments, such as a byte count, and ignores them. run returns when
  // no work is left and leaves the context stopped, so restart must come before the next run. A
  // close posted by a cancel runs in here too, which is why sendPlain checks for a cancel after
  // each step.
  boost::system::error_code result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

// Connections whose last answer was read to its end, kept for the next
// request to the same peer for a short while (less than the 5 seconds our
// own servers keep an idle connection, so they seldom close one under us).
class IdleConnections {
 public:
  ~IdleConnections() {
    for (const Entry& e : entries_) ::close(e.fd);
  }

  // Gives `socket` a kept connection to `peer` that is still open and quiet.
  bool take(const std::string& peer, tcp::socket& socket) EXCLUDES(mu_) {
    int fd = -1;
    // Collected under the lock and closed after it, so that other threads don't wait for close.
    std::vector<int> dead;
    {
      MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // From the newest entry to the oldest. erase returns the place after the removed entry, and
      // the decrement at the top then moves to the one before it.
      for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (it->peer != peer) continue;
        const int candidate = it->fd;
        const bool fresh = now - it->since < kKeep;
        it = entries_.erase(it);
        // A connection that is too old, closed or has unread bytes is taken out for good, and the
        // search goes on.
        if (fresh && quiet(candidate)) {
          fd = candidate;
          break;
        }
        dead.push_back(candidate);
      }
    }
    for (int d : dead) ::close(d);
    if (fd < 0) return false;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    boost::system::error_code ec;
    // assign needs the socket's address family, and the entry holds only the descriptor, so the
    // kernel is asked.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec || !socket.is_open()) {
      ::close(fd);
      return false;
    }
    return true;
  }

  void put(const std::string& peer, tcp::socket& socket) EXCLUDES(mu_) {
    boost::system::error_code ec;
    // Only the descriptor can be kept: the socket object is tied to sendPlain's io_context, which
    // ends with the call. After release the descriptor belongs to this pool.
    const int fd = socket.release(ec);
    if (ec || fd < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not for the child processes we start
    std::vector<int> dropped;
    {
      MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      std::size_t samePeer = 0;
      // Drops expired entries of every peer and counts the live ones of this peer on the way.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->since >= kKeep) {
          dropped.push_back(it->fd);
          it = entries_.erase(it);
          continue;
        }
        samePeer += it->peer == peer ? 1 : 0;
        ++it;
      }
      // The oldest of this peer's, then the oldest of all, give way.
      for (auto it = entries_.begin(); samePeer >= kPerPeer && it != entries_.end();) {
        if (it->peer != peer) {
          ++it;
          continue;
        }
        dropped.push_back(it->fd);
        it = entries_.erase(it);
        samePeer--;
      }
      while (entries_.size() >= kTotal) {
        dropped.push_back(entries_.front().fd);
        entries_.pop_front();
      }
      entries_.push_back({peer, fd, now});
    }
    for (int d : dropped) ::close(d);
  }

 private:
  static constexpr auto kKeep = std::chrono::seconds(2);
  static constexpr std::size_t kPerPeer = 8;
  static constexpr std::size_t kTotal = 128;

  // Neither closed by the peer nor holding bytes nobody asked for.
  static bool quiet(int fd) {
    // With a zero timeout poll returns at once: 0 means no event. Data, a close by the peer or an
    // error all give another result.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // An entry owns its descriptor until take hands it to a socket or it is closed.
  struct Entry {
    std::string peer;
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

IdleConnections& idleConnections() {
  static IdleConnections pool;
  return pool;
}

// A host-name lookup runs in glibc's own helper thread (getaddrinfo_a), so
// that it ends at the deadline or at a cancel like every other step. A
// lookup given up on while it runs keeps its request until glibc is done
// with it; a later lookup frees it.
struct PendingLookup {
  // cb points at these strings and at hints, so the struct stays at one heap address from the
  // start of the lookup until it is freed.
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb cb{};
};

// Only for a lookup that has ended or was cancelled: glibc writes to the struct while it runs.
void freeLookup(PendingLookup* l) {
  if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
  delete l;
}

class AbandonedLookups {
 public:
  void add(PendingLookup* l) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    reapLocked();
    list_.push_back(l);
  }
  void reap() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    reapLocked();
  }

 private:
  void reapLocked() REQUIRES(mu_) {
    for (auto it = list_.begin(); it != list_.end();) {
      // Any other value means glibc is done with the request, whether it found something or not.
      if (::gai_error(&(*it)->cb) == EAI_INPROGRESS) {
        ++it;
        continue;
      }
      freeLookup(*it);
      it = list_.erase(it);
    }
  }
  Mutex mu_;
  std::vector<PendingLookup*> list_ GUARDED_BY(mu_);
};

// Never destroyed: glibc may still write into what it holds at exit.
AbandonedLookups& abandonedLookups() {
  static auto* lookups = new AbandonedLookups();
  return *lookups;
}

std::vector<tcp::endpoint> endpointsOf(const addrinfo* found) {
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Other address families have no place in a TCP endpoint.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    // Sets the length to match the copied address: IPv4 and IPv6 addresses differ in size.
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

// Returns the addresses to try. An empty list comes with ec set: timeout at the deadline,
// operation_aborted on a cancel, host_not_found otherwise.
std::vector<tcp::endpoint> lookUp(const PlainTarget& to, std::chrono::steady_clock::time_point deadline,
                                  const CancelContext* cancel, boost::system::error_code& ec) {
  ec = {};
  std::string name = to.host;
  // "[::1]" becomes "::1"; brackets belong to the URL form only.
  if (name.front() == '[') name = name.substr(1, name.size() - 2);
  // plainHttpTarget has checked the port to be 1 to 65535, so stoi can't throw and the cast loses
  // nothing.
  const auto port = static_cast<unsigned short>(std::stoi(to.port));
  boost::system::error_code notAddress;
  auto address = asio::ip::make_address(name, notAddress);
  if (!notAddress) return {tcp::endpoint(address, port)};

  // This branch blocks until getaddrinfo returns, whatever the deadline; sendPlain looks for a
  // cancel afterwards.
  if (!plainLookupIsBounded()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::vector<tcp::endpoint> out;
    if (::getaddrinfo(name.c_str(), to.port.c_str(), &hints, &found) == 0) out = endpointsOf(found);
    if (found != nullptr) ::freeaddrinfo(found);
    if (out.empty()) ec = asio::error::host_not_found;
    return out;
  }

  abandonedLookups().reap();
  auto* l = new PendingLookup{name, to.port};
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  // ADDRCONFIG asks only for address families this machine has configured; NUMERICSERV says the
  // service is a port number and needs no lookup.
  l->hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_service = l->service.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* batch[1] = {&l->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, batch, 1, nullptr) != 0) {
    // Nothing was queued, so no other thread holds the request and it can go at once.
    delete l;
    ec = asio::error::host_not_found;
    return {};
  }
  auto giveUp = [l](boost::system::error_code why, boost::system::error_code& out) {
    // Freed here if the cancel took hold or the lookup ended meanwhile; if glibc is still at work,
    // it moves to the abandoned list. Either way l must not be used afterwards.
    if (::gai_cancel(&l->cb) == EAI_CANCELED || ::gai_error(&l->cb) != EAI_INPROGRESS) {
      freeLookup(l);
    } else {
      abandonedLookups().add(l);
    }
    out = why;
    return std::vector<tcp::endpoint>();
  };
  while (::gai_error(&l->cb) == EAI_INPROGRESS) {
    if (cancel != nullptr && cancel->cancelled()) return giveUp(asio::error::operation_aborted, ec);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return giveUp(beast::error::timeout, ec);
    // A cancel has no way to wake the wait, so it waits in short slices.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(20));
    timespec ts{0, static_cast<long>(slice.count())};
    const gaicb* waitFor[1] = {&l->cb};
    ::gai_suspend(waitFor, 1, &ts);
  }
  std::vector<tcp::endpoint> out;
  if (::gai_error(&l->cb) == 0) out = endpointsOf(l->cb.ar_result);
  freeLookup(l);
  if (out.empty()) ec = asio::error::host_not_found;
  return out;
}

}  // namespace

// False in builds with the thread sanitizer, where lookUp uses the blocking getaddrinfo instead of
// getaddrinfo_a.
bool plainLookupIsBounded() {
#if defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// nullopt doesn't mean the URL is bad, only that this path doesn't take it; HttpClient::send then
// goes on with libcurl.
std::optional<PlainTarget> plainHttpTarget(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  // User names and passwords in the URL are left to libcurl.
  if (authority.find('@') != std::string::npos) return std::nullopt;

  PlainTarget to;
  size_t colon = authority.rfind(':');
  // In "[::1]" the last colon has a ']' after it and belongs to the address, so the port is 80. In
  // "[::1]:81" it comes after the ']' and starts the port.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // At most five digits, so stol can't overflow.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return std::nullopt;
    }
    long n = std::stol(port);
    if (n < 1 || n > 65535) return std::nullopt;
    to.host = authority.substr(0, colon);
    // Written anew to drop leading zeros: "0080" becomes "80", so the Host header and the pool's
    // key come out the same.
    to.port = std::to_string(n);
  } else {
    to.host = authority;
    to.port = "80";
  }
  if (!validHost(to.host)) return std::nullopt;
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (!validTarget(target)) return std::nullopt;
  to.target = std::move(target);
  // sendPlain can't talk to a proxy, so where one may apply the request goes to libcurl.
  if (!isLoopback(to.host) && proxyConfigured()) return std::nullopt;
  return to;
}

// Ends in one of four ways: ok with the response, redirect, canceled, or none of these with
// failure filled in. The failure fields are set as the phases go by, so they describe the point
// reached.
PlainExchange sendPlain(const PlainTarget& to, const std::string& method, const HttpRequest& request,
                        bool withBody, const PlainOptions& options, const CancelContext* cancel) {
  PlainExchange out;
  TransportFailure& f = out.failure;
  f.host = to.host;
  f.port = to.port;
  f.timeoutMs = static_cast<long>(options.timeout.count());
  f.connectTimeoutMs = static_cast<long>(options.connectTimeout.count());
  f.maxBodyBytes = options.maxBodyBytes;
  // Moves out away, so a call must be the last thing done: return its result at once.
  auto fail = [&out](CURLcode code, std::string message = "") {
    out.failure.code = code;
    out.failure.curlMessage = std::move(message);
    return std::move(out);
  };

  const auto start = std::chrono::steady_clock::now();
  const bool bounded = options.timeout.count() > 0;
  const auto deadline = start + options.timeout;
  auto connectDeadline = start + options.connectTimeout;
  // A 15 s limit with a 30 s connect limit gives up connecting after 15 s.
  if (bounded && deadline < connectDeadline) connectDeadline = deadline;
  auto canceled = [&out, cancel] {
    if (cancel == nullptr || !cancel->cancelled()) return false;
    out.canceled = true;
    return true;
  };

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Closing the socket on the loop's thread ends the step under way.
  CancelCallback wake(cancel, [&ioc, &stream] {
    // Other threads may post to ioc, but not touch the socket. The callback object is declared
    // after ioc and stream, so it is destroyed before them.
    asio::post(ioc, [&stream] {
      beast::error_code ignored;
      stream.socket().close(ignored);
    });
  });
  if (canceled()) return out;

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(to.target);
  req.version(11);
  bool ownHost = false, ownAgent = false;
  for (const auto& [hname, value] : request.headers) {
    ownHost = ownHost || beast::iequals(hname, "host");
    ownAgent = ownAgent || beast::iequals(hname, "user-agent");
  }
  if (!ownHost) req.set(http::field::host, hostHeader(to));
  if (!ownAgent) req.set(http::field::user_agent, "fenno");
  // insert keeps repeated names as separate lines, where set would replace the earlier one.
  for (const auto& [hname, value] : request.headers) req.insert(hname, value);
  if (withBody) {
    req.body() = request.body;
    // Sent for an empty body as well, as "Content-Length: 0".
    req.content_length(request.body.size());
  }

  // A connection kept from an earlier answer is tried first; when the peer
  // turns out to have closed it before reading anything, the request goes
  // again on a new one, as Go's client does: always when nothing was sent,
  // else only for a GET or HEAD.
  const std::string peer = to.host + ":" + to.port;
  const bool idempotent = method == "GET" || method == "HEAD";
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  bool anyBytes = false;
  // At most two rounds: both retries below need reused, which is false from the second round on.
  for (bool reused = idleConnections().take(peer, stream.socket());; reused = false) {
    if (!reused) {
      if (stream.socket().is_open()) {
        beast::error_code ignored;
        stream.socket().close(ignored);
      }
      // Stays true if the lookup fails or times out, which tells that failure from one while
      // connecting.
      f.resolving = true;
      stream.expires_at(connectDeadline);
      auto endpoints = lookUp(to, connectDeadline, cancel, ec);
      // Checked before ec, since a cancel also shows up as an error of the step it ended.
      if (canceled()) return out;
      if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
      if (ec || endpoints.empty()) return fail(CURLE_COULDNT_RESOLVE_HOST);
      f.resolving = false;
      // The lookup and the connect share one deadline: after a 10 s lookup, 20 s of 30 are left.
      stream.expires_at(connectDeadline);
      // The condition below notes each address just before it is tried, so a failure names the
      // last one.
      tcp::endpoint tried;
      ec = runStep(ioc, [&](auto handler) {
        stream.async_connect(
            endpoints,
            [&tried](const boost::system::error_code&, const tcp::endpoint& next) {
              tried = next;
              return true;
            },
            std::move(handler));
      });
      if (canceled()) return out;
      if (ec) {
        f.remoteIP = addressText(tried);
        f.remotePort = tried.port();
        if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
        f.osErrno = systemErrno(ec);
        return fail(CURLE_COULDNT_CONNECT);
      }
    }
    setRemoteAddress(f, stream);
    f.connected = true;

    if (bounded) {
      stream.expires_at(deadline);
    } else {
      // Without this the connect deadline would still hold for the write and the read.
      stream.expires_never();
    }
    ec = runStep(ioc, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
    if (canceled()) return out;
    // A timeout isn't tried again: the deadline covers both rounds and has passed.
    if (ec && reused && ec != beast::error::timeout) continue;
    if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
    if (ec) {
      f.osErrno = systemErrno(ec);
      return fail(CURLE_SEND_ERROR);
    }

    buffer.clear();
    anyBytes = false;
    for (;;) {
      // A parser reads one message, so each answer gets a new one. The buffer is kept between
      // them, since the final answer may have arrived together with the interim one.
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
      parser->body_limit(options.maxBodyBytes > 0 ? boost::optional<std::uint64_t>(options.maxBodyBytes)
                                                  : boost::none);
      // A HEAD answer may announce a length but has no body; without skip the read would wait for
      // it.
      if (method == "HEAD") parser->skip(true);
      ec = runStep(ioc, [&](auto handler) { http::async_read(stream, buffer, *parser, std::move(handler)); });
      if (canceled()) return out;
      if (ec) break;
      anyBytes = true;
      int status = static_cast<int>(parser->get().result_int());
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    const bool closedUnread = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                              ec == asio::error::eof;
    // Sent again only if not a byte of an answer came and the peer had closed. A GET or HEAD can
    // be repeated without changing anything on the server.
    if (ec && reused && idempotent && !anyBytes && buffer.size() == 0 && closedUnread) continue;
    break;
  }
  if (ec) {
    f.headersReceived = parser->is_header_done();
    if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
    if (ec == http::error::body_limit) {
      f.bodyTooLarge = true;
      // The same code as on the libcurl path, where curlOnBody stops the transfer.
      return fail(CURLE_WRITE_ERROR);
    }
    // After an interim answer the reply counts as cut short; with none, the server sent nothing at
    // all.
    if (ec == http::error::end_of_stream) return fail(anyBytes ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING);
    if (ec == http::error::partial_message) return fail(CURLE_PARTIAL_FILE);
    if (ec.category() == boost::system::system_category() && ec.value() != 0) {
      f.osErrno = ec.value();
      return fail(CURLE_RECV_ERROR);
    }
    if (ec == asio::error::eof) return fail(CURLE_PARTIAL_FILE);
    // What is left are mostly answers that can't be parsed as HTTP.
    return fail(CURLE_WEIRD_SERVER_REPLY);
  }

  auto& res = parser->get();
  const int status = static_cast<int>(res.result_int());
  // An answer read to its end, with nothing after it, leaves the
  // connection ready for the next request to this peer.
  if (parser->keep_alive() && buffer.size() == 0 && !canceled()) {
    idleConnections().put(peer, stream.socket());
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  if ((method == "GET" || method == "HEAD") && status >= 300 && status < 400 && status != 304 &&
      res.find(http::field::location) != res.end()) {
    // The answer's body is dropped: the caller sends the request again through libcurl. A 304 is
    // excluded above, as it points nowhere.
    out.redirect = true;
    return out;
  }
  out.ok = true;
  out.response.status = status;
  for (const auto& field : res) {
    std::string hname(field.name_string());
    // Lower case as on the libcurl path, since HttpResponse::header compares names exactly.
    for (char& c : hname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.response.headers.emplace_back(std::move(hname), std::string(field.value()));
  }
  out.response.body = std::move(res.body());
  return out;
}

}  // namespace fenno
