/*
 * Turns text into quoted literals: Go strings and runes, raw backquoted strings, and shell words.
 * quote and quoteRune differ in their delimiter but share appendGoEscapedRune, which draws on
 * shortEscape and appendHex. quoteBackquoted falls back to quote for text that canBackquote
 * refuses, while shellQuote works on plain bytes and uses none of the others.
 */
#include "base/quote.h"

#include "base/text.h"
#include "base/utf8.h"

namespace fenno {

namespace {

// Appends r escaped for a literal delimited by `delim`, the way Go's strconv
// escapes a rune when only printable runes may stay raw.
void appendGoEscapedRune(std::string& out, char32_t r, char delim) {
  // Just the literal's own delimiter is escaped: a single quote stays raw inside a double-quoted
  // string, and the reverse.
  if (r == static_cast<char32_t>(delim) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintRune(r)) {
    utf8::append(out, r);
    return;
  }
  if (const char* e = shortEscape(r, EscapeStyle::Go)) {
    out += e;
  } else if (r < U' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

const char* shortEscape(char32_t r, EscapeStyle style) {
  switch (r) {
    case U'\b':
      return "\\b";
    case U'\f':
      return "\\f";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\a':
      return style == EscapeStyle::Go ? "\\a" : nullptr;
    case U'\v':
      return style == EscapeStyle::Go ? "\\v" : nullptr;
    default:
      return nullptr;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // Goes from the highest digit down: v = 0x1b with 2 digits shifts by 4, then 0, giving "1b".
  // Small values are padded with zeros.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xf];
}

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
      appendHex(out, byte, 2);
    } else {
      appendGoEscapedRune(out, d.value, '"');
    }
    pos += d.size;
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r) {
  // Surrogates and values above U+10FFFF are not valid code points, so they are shown as U+FFFD.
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
    // Tab is the one control character below U+0020 that passes.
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

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside shell single quotes, so the word is closed, an escaped quote
      // added, and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace fenno
