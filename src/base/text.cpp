/*
 * Helpers for cutting, trimming, splitting and joining text, each returning new strings and
 * leaving its input alone. Those that work by character step through the bytes with utf8::decode,
 * whose size is 1 even for a bad byte, so such loops always move forward. trimSpace skips the
 * front and leaves the end to trimRightSpace, and commaList is built from split and trimSpace.
 */
#include "base/text.h"

#include <cstdlib>

#include "base/utf8.h"

namespace fenno {

namespace {

// Unicode White_Space, as Go's unicode.IsSpace sees it.
bool isGoSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte offset just past the first `n` characters of s.
std::size_t byteOffsetOfRune(std::string_view s, std::size_t n) {
  // Stops at the end of s when n is larger than its character count, so the result is always a
  // valid cut position. For "é!" and n = 1 it is 2, as é takes two bytes.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < s.size(); ++count) pos += utf8::decode(s, pos).size;
  return pos;
}

}  // namespace

std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += utf8::decode(s, pos).size) ++count;
  return count;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = runeCount(s);
  // The test also protects the unsigned subtraction, which would wrap for text wider than width.
  // "é" padded to 3 gets two spaces, although it already holds two bytes.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string cutRunes(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, byteOffsetOfRune(s, n)));
}

std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t size = utf8::decode(s, pos).size;
    // The character that would cross n is left out whole: "aé" is 3 bytes, so with n = 2 the cut
    // falls after "a".
    if (pos + size > n) break;
    pos += size;
  }
  return std::string(s.substr(0, pos));
}

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const utf8::Rune r = utf8::decode(s, begin);
    // Space is judged on decoded characters: U+0085 written as two bytes is trimmed, but a lone
    // byte 0x85 is invalid and ends the trimming.
    if (!r.valid || !isGoSpaceRune(r.value)) break;
    begin += r.size;
  }
  return trimRightSpace(s.substr(begin));
}

std::string trimRightSpace(std::string_view s) {
  // Scanning forward finds the same characters a backward scan would: a
  // lead byte is never taken as part of an earlier invalid sequence.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const utf8::Rune r = utf8::decode(s, pos);
    pos += r.size;
    // end follows the last character that must stay, so inner spaces survive: "a b  " moves it to
    // 1, then 3. Text of spaces alone leaves it at 0.
    if (!r.valid || !isGoSpaceRune(r.value)) end = pos;
  }
  return std::string(s.substr(0, end));
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // Needs its own branch: find would match an empty separator at start each time and the loop
  // below would never advance.
  if (sep.empty()) {
    // Go splits after each character (each invalid byte on its own).
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t size = utf8::decode(s, pos).size;
      parts.emplace_back(s.substr(pos, size));
      pos += size;
    }
    return parts;
  }
  std::size_t start = 0;
  for (std::size_t found; (found = s.find(sep, start)) != std::string_view::npos;
       start = found + sep.size()) {
    parts.emplace_back(s.substr(start, found - start));
  }
  // The tail is added even when empty, so "a," gives "a" and "", and an empty s gives one empty
  // part.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above, so they can't fall in this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace fenno

namespace fenno {

std::vector<std::string> commaList(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& piece : split(s, ",")) {
    std::string item = trimSpace(piece);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

int64_t decimalId(std::string_view s) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum can't overflow. "0"
  // also returns 0, the same as a rejected id.
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace fenno
