#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenno::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character. An invalid or incomplete sequence decodes as
// kRuneError of size 1, so every bad byte stands on its own (Go's DecodeRune).
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// Decodes the character starting at byte `pos` (pos < s.size()).
Rune decode(std::string_view s, std::size_t pos);

// True when `s` is strictly valid UTF-8: no overlong forms, surrogates,
// values past U+10FFFF or cut sequences.
bool valid(std::string_view s);

// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF are
// written as U+FFFD.
void append(std::string& out, char32_t r);

}  // namespace fenno::utf8
