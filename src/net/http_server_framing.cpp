/*
 * Turns the parser's callbacks into a filled ServerRequest and holds the text helpers for
 * splitting and decoding its target. While the head is parsed, the callbacks copy the request line
 * and headers and set flags that headStatus() later judges. The caller then sets the body's limit,
 * and the body callbacks keep or drop bytes against it. Path and query are both cut out of the raw
 * target first and percent-decoded afterwards.
 */
#include "net/http_server_framing.h"

#include <algorithm>
#include <cctype>

namespace fenno::http_framing {

namespace http = boost::beast::http;

namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for a negative char, which header bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void percentDecodeInto(std::string& out, std::string_view s, bool plusIsSpace) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // An escape needs two hex digits after the "%". A cut-off "%4" or a malformed "%zz" is no
    // error and is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  percentDecodeInto(out, s, plusIsSpace);
  return out;
}

}  // namespace

RequestReader::RequestReader(ServerRequest& req) : req_(req) {
  req_.clear();
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);  // keep_ and the drain limit bound what is read
  // Makes put() stop at the end of the head, so the route can be looked up and keepAtMost() called
  // before body bytes arrive.
  eager(false);
}

void RequestReader::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(http::field name, string_view nameText, string_view value, error_code&) {
  lines_++;
  const std::string_view v(value.data(), value.size());
  req_.headers.add(std::string_view(nameText.data(), nameText.size()), v);
  if (name == http::field::transfer_encoding) {
    // The only coding a server must know, and the only one we accept.
    if (transferEncoding_ || !equalsNoCase(trimOws(v), "chunked")) badTransferEncoding_ = true;
    // Set after the check above, so the first line passes but a second one counts as bad, even if
    // both say "chunked".
    transferEncoding_ = true;
  } else if (name == http::field::content_length) {
    contentLength_ = true;
  } else if (name == http::field::expect && !expectSeen_) {
    expectSeen_ = true;
    expectContinue_ = equalsNoCase(v, "100-continue");
  }
}

int RequestReader::headStatus() const {
  // Exactly 100 lines pass and 101 are refused; this is tested first, so 431 wins over a framing
  // fault.
  if (lines_ > kMaxHeaderLines) return 431;
  if (badTransferEncoding_ || (transferEncoding_ && contentLength_)) return 400;
  return 0;
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The announced length is reserved only when below the limit, so a huge Content-Length alone
  // claims no memory.
  if (length && *length < keep_) req_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code& ec) {
  std::string& data = req_.body;
  // With keep_ 10, 8 bytes held and 5 arriving, room is 2: two are appended and three counted as
  // dropped.
  const std::size_t room = keep_ > data.size() ? keep_ - data.size() : 0;
  const std::size_t take = std::min(body.size(), room);
  data.append(body.data(), take);
  dropped_ += body.size() - take;
  if (dropped_ > kMaxDrainBytes) ec = http::error::body_limit;
  // Dropped bytes are reported as consumed too, so the parser moves past them.
  return body.size();
}

int parseErrorStatus(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  return 400;
}

std::string targetPath(std::string_view target) {
  std::string out;
  assignTargetPath(out, target);
  return out;
}

void assignTargetPath(std::string& out, std::string_view target) {
  out.clear();
  // Cutting at "?" before decoding keeps an escaped "%3F" in the path.
  percentDecodeInto(out, target.substr(0, target.find('?')), false);
}

std::string_view targetRawQuery(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::multimap<std::string, std::string> parseQuery(std::string_view rawQuery) {
  std::multimap<std::string, std::string> out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Empty pieces are skipped: "a=1&&b=x%26y" gives a="1" and b="x&y", the escaped "&" being
    // decoded only after the split.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(percentDecode(key, true), percentDecode(value, true));
  }
  return out;
}

}  // namespace fenno::http_framing
