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

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

namespace fenno::http_framing {

// The whole request head: request line and header lines.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxHeaderLines = 100;
// Body bytes dropped past a route's limit (so the peer sees our answer
// rather than a reset) before we stop reading and close.
constexpr std::size_t kMaxDrainBytes = std::size_t{256} << 10;
// Routes without a limit of their own keep at most this much.
constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

// A request body that keeps the first `keep` bytes and drops the rest,
// giving up (error::body_limit) once more than kMaxDrainBytes were dropped.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t keep = kMaxBodyBytes;
    std::size_t dropped = 0;
    bool truncated() const { return dropped > 0; }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length && *length < body_.keep) body_.data.reserve(static_cast<std::size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t total = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = b.size();
        std::size_t room = body_.keep > body_.data.size() ? body_.keep - body_.data.size() : 0;
        std::size_t take = n < room ? n : room;
        body_.data.append(p, take);
        body_.dropped += n - take;
        total += n;
      }
      ec = {};
      if (body_.dropped > kMaxDrainBytes) ec = boost::beast::http::error::body_limit;
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<CappedBody>;
using RequestHead = boost::beast::http::request<CappedBody>;

// Sets the parser's limits; the body limit is the body type's business.
void configureParser(RequestParser& parser);

// The status a parsed head must be refused with, or 0 when it may be
// served: 431 past kMaxHeaderLines, 400 for framing that the parser lets
// through but that RFC 9112 forbids (a transfer coding other than
// "chunked", Transfer-Encoding beside Content-Length).
int checkHead(const RequestHead& head);

// The status of a parse error: 431 for a head over the limit, else 400.
int parseErrorStatus(const boost::beast::error_code& ec);

// The decoded path of a request target ("%2F" becomes "/", "+" stays).
std::string targetPath(std::string_view target);
// The query of a request target as sent, without "?".
std::string_view targetRawQuery(std::string_view target);
// Query parameters, "+" read as a space.
std::multimap<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace fenno::http_framing
