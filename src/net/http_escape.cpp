// Go's url.QueryEscape and url.PathEscape, and URLs as messages show them.
#include <algorithm>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace fenno {

namespace {

// Plain ranges rather than isalnum, so the locale has no say.
bool isUrlUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The high four bits, then the low four: 0x2F becomes "%2F".
void appendPercentByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

// Works byte by byte: "a b/c" gives "a+b%2Fc", and a two-byte UTF-8 letter gives two escapes.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUrlUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercentByte(out, c);
    }
  }
  return out;
}

// For one segment, not a whole path, since '/' is escaped: "a b/c" gives "a%20b%2Fc".
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A path segment keeps the sub-delimiters Go leaves alone there.
    bool keep = isUrlUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentByte(out, c);
    }
  }
  return out;
}

std::string urlForDisplay(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  // Only the part before the path counts, so an '@' in a path or query changes nothing.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' ends the user part, so a password that holds an '@' is hidden whole. The index
  // counts from start.
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = url.substr(start, at);
  const auto colon = user.find(':');
  std::string out(url.substr(0, start));
  out += colon == std::string_view::npos ? std::string("***") : std::string(user.substr(0, colon)) + ":***";
  out += url.substr(start + at);
  return out;
}

}  // namespace fenno
