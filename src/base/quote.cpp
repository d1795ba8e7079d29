#include "base/quote.h"

#include "base/text.h"

namespace fenno {

namespace {

constexpr char kQuoteHexDigits[] = "0123456789abcdef";

bool isUtf8Continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
  return c >= lo && c <= hi;
}

// Appends r escaped for a literal delimited by `delim`, as Go's
// appendGoEscapedRune does when only printable runes may stay raw.
void appendGoEscapedRune(std::string& out, char32_t r, char delim) {
  if (r == static_cast<char32_t>(delim) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintRune(r)) {
    // Re-encode: the rune came from valid UTF-8 or is a valid scalar value.
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xc0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xe0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (r & 0x3f));
    }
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
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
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

DecodedRune decodeRune(std::string_view s) {
  const DecodedRune bad{0xfffd, 1};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  if (c0 < 0xc2 || c0 > 0xf4) return bad;
  if (c0 < 0xe0) {
    if (s.size() < 2 || !isUtf8Continuation(b(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1f) << 6 | (b(1) & 0x3f)), 2};
  }
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c0 == 0xe0) lo = 0xa0;
  if (c0 == 0xed) hi = 0x9f;
  if (c0 == 0xf0) lo = 0x90;
  if (c0 == 0xf4) hi = 0x8f;
  if (c0 < 0xf0) {
    if (s.size() < 3 || !isUtf8Continuation(b(1), lo, hi) || !isUtf8Continuation(b(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)), 3};
  }
  if (s.size() < 4 || !isUtf8Continuation(b(1), lo, hi) || !isUtf8Continuation(b(2)) || !isUtf8Continuation(b(3))) {
    return bad;
  }
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f)),
          4};
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.width == 1 && d.rune == 0xfffd) {
      // An invalid byte: shown as itself, never as U+FFFD.
      auto byte = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kQuoteHexDigits[byte >> 4];
      out += kQuoteHexDigits[byte & 0xf];
    } else {
      appendGoEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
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
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xfeff) return false;  // an invisible BOM
      continue;
    }
    if (d.rune == 0xfffd) return false;
    if ((d.rune < U' ' && d.rune != U'\t') || d.rune == U'`' || d.rune == 0x7f) return false;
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
