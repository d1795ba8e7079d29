// Request heads and body framing as the server reads them: the same reader
// (parser settings, head checks, capped body), fed in pieces as a socket
// would deliver them, one request after another into one reused request
// while the connection is kept.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/http_server_framing.h"
#include "fuzz_util.h"

namespace http = boost::beast::http;
namespace framing = fenno::http_framing;

// Boost's assertions land here (BOOST_ENABLE_ASSERT_HANDLER). Beast 1.81's
// parse_chunk_header asserts `n >= 5` once the final chunk's size line has
// been seen, but the buffer may by then hold only "0\r\n" and one byte more
// (a peer that sends one byte at a time); the code after it asks for more
// input, as it should, and later Beast relaxed the assertion. Every other
// assertion stops the run.
namespace boost {
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion %s failed%s%s\n", file, line, function, expr, msg ? ": " : "",
               msg ? msg : "");
  std::abort();
}
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr) return;
  assertion_failed_msg(expr, nullptr, function, file, line);
}
}  // namespace boost

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the bytes arrive and the route's limit.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t keep = data[1] % 2 == 0 ? framing::kMaxBodyBytes : data[1] / 2;
  data += 2;
  size -= 2;

  boost::beast::flat_buffer buf(framing::kMaxHeadBytes + 8192);
  std::size_t pos = 0;
  auto fill = [&]() {
    std::size_t n = std::min({piece, size - pos, buf.max_size() - buf.size()});
    if (n == 0) return false;
    auto out = buf.prepare(n);
    std::memcpy(out.data(), data + pos, n);
    buf.commit(n);
    pos += n;
    return true;
  };

  fenno::ServerRequest req;
  for (int request = 0; request < 32; request++) {
    framing::RequestReader reader(req);
    bool headDone = false;
    while (!reader.is_done()) {
      boost::beast::error_code ec;
      // The peer closed: as the server's read does, an end before any byte
      // of a request is a clean close, else the parser judges the end.
      auto atEnd = [&reader, &ec] {
        if (reader.got_some()) reader.put_eof(ec);
        return 0;
      };
      if (buf.size() == 0 && !fill()) return atEnd();
      std::size_t used = reader.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        if (!fill()) return atEnd();
        continue;
      }
      if (ec == http::error::body_limit) break;  // dropped past the drain limit: answer, close
      if (ec) {
        int status = framing::parseErrorStatus(ec);
        FUZZ_CHECK(status == 400 || status == 431);
        return 0;
      }
      if (!headDone && reader.is_header_done()) {
        headDone = true;
        if (reader.headStatus() != 0) return 0;
        FUZZ_CHECK(req.headers.size() <= framing::kMaxHeaderLines);
        std::string path = framing::targetPath(req.target);
        FUZZ_CHECK(path.size() <= req.target.size());
        auto query = framing::parseQuery(framing::targetRawQuery(req.target));
        (void)query;
        for (const auto& [name, value] : req.headers) {
          FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
          FUZZ_CHECK(req.headers.has(name));
        }
        reader.keepAtMost(keep);
        reader.eager(true);
      }
    }
    FUZZ_CHECK(req.body.size() <= keep);
    FUZZ_CHECK(reader.dropped() <= framing::kMaxDrainBytes + size);
    if (!reader.is_done() || !reader.keep_alive()) return 0;
  }
  return 0;
}
