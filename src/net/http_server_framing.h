#pragma once

// How the server reads a request off the wire: the parser's limits, the
// checks on a parsed head and the body that keeps only what a route wants.
// The connection code and the fuzz target share these, so what is fuzzed is
// what serves.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>

#include "net/http_server.h"

namespace fenno::http_framing {

// The whole request head: request line and header lines.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxHeaderLines = 100;
// Body bytes dropped past a route's limit (so the peer sees our answer
// rather than a reset) before we stop reading and close.
constexpr std::size_t kMaxDrainBytes = std::size_t{256} << 10;
// Routes without a limit of their own keep at most this much.
constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

// Reads one request into a ServerRequest: Beast's parser judges the
// framing, and the request line, the header lines and the body go straight
// where handlers read them, with no copy of the head in between. One reader
// reads one request; the next needs a new one (they cost no allocation).
// The head is parsed alone (not eager); once the caller has set what the
// body keeps, eager(true) reads the body.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // Empties `req` and sets the parser's limits.
  explicit RequestReader(ServerRequest& req);

  // Once the head is done: the status it must be refused with, or 0 when
  // it may be served: 431 past kMaxHeaderLines, 400 for framing that the
  // parser lets through but that RFC 9112 forbids (a transfer coding other
  // than "chunked", Transfer-Encoding beside Content-Length).
  int headStatus() const;
  bool expectsContinue() const { return expectContinue_; }
  unsigned version() const { return version_; }
  // The body keeps its first `keep` bytes and drops the rest, and put()
  // gives up (error::body_limit) once more than kMaxDrainBytes were dropped.
  void keepAtMost(std::size_t keep) { keep_ = keep; }
  bool truncated() const { return dropped_ > 0; }
  std::size_t dropped() const { return dropped_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  ServerRequest& req_;
  std::size_t keep_ = kMaxBodyBytes;
  std::size_t dropped_ = 0;
  std::size_t lines_ = 0;
  unsigned version_ = 11;
  bool transferEncoding_ = false;
  bool badTransferEncoding_ = false;
  bool contentLength_ = false;
  bool expectSeen_ = false;
  bool expectContinue_ = false;
};

// The status of a parse error: 431 for a head over the limit, else 400.
int parseErrorStatus(const boost::beast::error_code& ec);

// The decoded path of a request target ("%2F" becomes "/", "+" stays).
std::string targetPath(std::string_view target);
// The same into `out`, reusing its memory.
void assignTargetPath(std::string& out, std::string_view target);
// The query of a request target as sent, without "?".
std::string_view targetRawQuery(std::string_view target);
// Query parameters, "+" read as a space.
std::multimap<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace fenno::http_framing
