/*
 * Reads and writes UTF-8 one character at a time over plain byte strings, keeping no state between
 * calls. The strict checks sit in the decoder, and the validator walks a string with it. The
 * encoder replaces values that UTF-8 can't represent, so its output decodes again without errors.
 */
#include "base/utf8.h"

namespace fenno::utf8 {

Rune decode(std::string_view s, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byteAt(pos);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kRuneError, 1, false};
  const std::size_t left = s.size() - pos;

  // The second byte's range depends on the lead byte: it rules out overlong
  // forms, surrogates and values past U+10FFFF.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // byteAt doesn't check bounds, so this has to come before the continuation bytes are read.
  if (left < size) return bad;
  const unsigned char b1 = byteAt(pos + 1);
  if (b1 < lo || b1 > hi) return bad;
  // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned char b = byteAt(pos + i);
    if (b < 0x80 || b > 0xBF) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size, true};
}

bool valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Rune r = decode(s, pos);
    // The flag decides, not the value: a properly encoded U+FFFD also decodes to kRuneError, but
    // with size 3 and valid set.
    if (!r.valid) return false;
    pos += r.size;
  }
  return true;
}

void append(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace fenno::utf8
