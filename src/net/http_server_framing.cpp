#include "net/http_server_framing.h"

#include <cctype>
#include <iterator>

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

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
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
  return out;
}

}  // namespace

void configureParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser.body_limit(boost::none);  // CappedBody keeps what the route wants
  parser.eager(true);
}

int checkHead(const RequestHead& head) {
  if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kMaxHeaderLines) return 431;
  bool hasTransferEncoding = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    // The only coding a server must know, and the only one we accept.
    if (hasTransferEncoding || !equalsNoCase(trimOws(field.value()), "chunked")) return 400;
    hasTransferEncoding = true;
  }
  if (hasTransferEncoding && head.find(http::field::content_length) != head.end()) return 400;
  return 0;
}

int parseErrorStatus(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  return 400;
}

std::string targetPath(std::string_view target) {
  std::size_t q = target.find('?');
  return percentDecode(target.substr(0, q), false);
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
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(percentDecode(key, true), percentDecode(value, true));
  }
  return out;
}

}  // namespace fenno::http_framing
