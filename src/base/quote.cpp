#include "base/quote.h"

#include "base/text.h"
#include "base/utf8.h"

namespace fenno {

namespace {

constexpr char kQuoteHexDigits[] = "0123456789abcdef";

// Appends r escaped for a literal delimited by `delim`, the way Go's strconv
// escapes a rune when only printable runes may stay raw.
void appendGoEscapedRune(std::string& out, char32_t r, char delim) {
  if (r == static_cast<char32_t>(delim) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintRune(r)) {
    utf8::append(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7f) {
    out += "\\x";
    out += kQuoteHexDigits[(r >> 4) & 0xf];
    out += kQuoteHexDigits[r & 0xf];
    return;
  }
  int digits = 4;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kQuoteHexDigits[(r >> shift) & 0xf];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    utf8::Rune d = utf8::decode(s, pos);
    if (!d.valid) {
      // An invalid byte: shown as itself, never as U+FFFD.
      auto byte = static_cast<unsigned char>(s[pos]);
      out += "\\x";
      out += kQuoteHexDigits[byte >> 4];
      out += kQuoteHexDigits[byte & 0xf];
    } else {
      appendGoEscapedRune(out, d.value, '"');
    }
    pos += d.size;
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  std::string out = "'";
  appendGoEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

bool canBackquote(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    utf8::Rune d = utf8::decode(s, pos);
    pos += d.size;
    if (!d.valid) return false;
    if (d.size > 1) {
      if (d.value == 0xfeff) return false;  // an invisible BOM
      continue;
    }
    if ((d.value < U' ' && d.value != U'\t') || d.value == U'`' || d.value == 0x7f) return false;
  }
  return true;
}

std::string quoteBackquoted(std::string_view s) {
  if (!canBackquote(s)) return quote(s);
  std::string out = "`";
  out.append(s);
  out += '`';
  return out;
}

}  // namespace fenno
