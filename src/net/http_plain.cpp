#include "net/http_plain.h"

#include <cctype>
#include <cstdlib>
#include <utility>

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
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool plainHostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

bool validHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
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
  return path.find("/.") == std::string_view::npos;
}

std::string hostHeader(const PlainTarget& to) { return to.port == "80" ? to.host : to.host + ":" + to.port; }

std::string addressText(const tcp::endpoint& ep) { return ep.address().to_string(); }

void setRemoteAddress(TransportFailure& f, const beast::tcp_stream& stream) {
  boost::system::error_code ec;
  auto remote = stream.socket().remote_endpoint(ec);
  if (!ec) {
    f.remoteIP = addressText(remote);
    f.remotePort = remote.port();
  }
}

long systemErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

// Runs one asynchronous step to its end on `ioc`.
template <class Start>
boost::system::error_code runStep(asio::io_context& ioc, Start start) {
  boost::system::error_code result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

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
  if (authority.find('@') != std::string::npos) return std::nullopt;

  PlainTarget to;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return std::nullopt;
    }
    long n = std::stol(port);
    if (n < 1 || n > 65535) return std::nullopt;
    to.host = authority.substr(0, colon);
    to.port = std::to_string(n);
  } else {
    to.host = authority;
    to.port = "80";
  }
  if (!validHost(to.host)) return std::nullopt;
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (!validTarget(target)) return std::nullopt;
  to.target = std::move(target);
  if (!isLoopback(to.host) && proxyConfigured()) return std::nullopt;
  return to;
}

PlainExchange sendPlain(const PlainTarget& to, const std::string& method, const HttpRequest& request,
                        bool withBody, const PlainOptions& options, const CancelContext* cancel) {
  PlainExchange out;
  TransportFailure& f = out.failure;
  f.host = to.host;
  f.port = to.port;
  f.timeoutMs = static_cast<long>(options.timeout.count());
  f.connectTimeoutMs = static_cast<long>(options.connectTimeout.count());
  f.maxBodyBytes = options.maxBodyBytes;
  auto fail = [&out](CURLcode code, std::string message = "") {
    out.failure.code = code;
    out.failure.curlMessage = std::move(message);
    return std::move(out);
  };

  const auto start = std::chrono::steady_clock::now();
  const bool bounded = options.timeout.count() > 0;
  const auto deadline = start + options.timeout;

  asio::io_context ioc;
  std::string name = to.host;
  if (name.front() == '[') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(name, to.port, ec);
  if (ec || endpoints.empty()) return fail(CURLE_COULDNT_RESOLVE_HOST);

  beast::tcp_stream stream(ioc);
  // Closing the socket on the loop's thread ends the step under way.
  CancelCallback wake(cancel, [&ioc, &stream] {
    asio::post(ioc, [&stream] {
      beast::error_code ignored;
      stream.socket().close(ignored);
    });
  });
  auto canceled = [&out, cancel] {
    if (cancel == nullptr || !cancel->cancelled()) return false;
    out.canceled = true;
    return true;
  };
  if (canceled()) return out;
  auto connectDeadline = start + options.connectTimeout;
  if (bounded && deadline < connectDeadline) connectDeadline = deadline;
  stream.expires_at(connectDeadline);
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
  setRemoteAddress(f, stream);
  f.connected = true;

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
  for (const auto& [hname, value] : request.headers) req.insert(hname, value);
  if (withBody) {
    req.body() = request.body;
    req.content_length(request.body.size());
  }

  if (bounded) {
    stream.expires_at(deadline);
  } else {
    stream.expires_never();
  }
  ec = runStep(ioc, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  if (canceled()) return out;
  if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
  if (ec) {
    f.osErrno = systemErrno(ec);
    return fail(CURLE_SEND_ERROR);
  }

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  bool anyBytes = false;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
    parser->body_limit(options.maxBodyBytes > 0 ? boost::optional<std::uint64_t>(options.maxBodyBytes)
                                                : boost::none);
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
  if (ec) {
    f.headersReceived = parser->is_header_done();
    if (ec == beast::error::timeout) return fail(CURLE_OPERATION_TIMEDOUT);
    if (ec == http::error::body_limit) {
      f.bodyTooLarge = true;
      return fail(CURLE_WRITE_ERROR);
    }
    if (ec == http::error::end_of_stream) return fail(anyBytes ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING);
    if (ec == http::error::partial_message) return fail(CURLE_PARTIAL_FILE);
    if (ec.category() == boost::system::system_category() && ec.value() != 0) {
      f.osErrno = ec.value();
      return fail(CURLE_RECV_ERROR);
    }
    if (ec == asio::error::eof) return fail(CURLE_PARTIAL_FILE);
    return fail(CURLE_WEIRD_SERVER_REPLY);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  auto& res = parser->get();
  const int status = static_cast<int>(res.result_int());
  if ((method == "GET" || method == "HEAD") && status >= 300 && status < 400 && status != 304 &&
      res.find(http::field::location) != res.end()) {
    out.redirect = true;
    return out;
  }
  out.ok = true;
  out.response.status = status;
  for (const auto& field : res) {
    std::string hname(field.name_string());
    for (char& c : hname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.response.headers.emplace_back(std::move(hname), std::string(field.value()));
  }
  out.response.body = std::move(res.body());
  return out;
}

}  // namespace fenno
