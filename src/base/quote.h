#pragma once

// More of Go's quoting rules beside fenno::quote (base/text.h): the pieces
// that %q of a rune and %#q need, and the UTF-8 decoding they share.

#include <cstddef>
#include <string>
#include <string_view>

namespace fenno {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrintRune(char32_t r);

// Decodes the UTF-8 sequence at the start of s (non-empty) the way Go does:
// an invalid or truncated sequence, an overlong form or a surrogate yields
// U+FFFD with width 1.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune decodeRune(std::string_view s);

// Go's %q of a rune: a single-quoted character literal ('x', '\n', '\'').
std::string quoteRune(char32_t r);
// Go's strconv.CanBackquote: s fits in a raw `...` literal unchanged.
bool canBackquote(std::string_view s);
// Go's %#q of a string: `s` when canBackquote(s), else quote(s).
std::string quoteBackquoted(std::string_view s);

}  // namespace fenno
