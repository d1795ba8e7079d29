#pragma once

// More of Go's quoting rules beside fenno::quote (base/text.h): the pieces
// that %q of a rune and %#q need.

#include <cstdint>
#include <string>
#include <string_view>

namespace fenno {

// The escapes Go's quoting and the JSON writer share.
enum class EscapeStyle { Go, Json };
// The short backslash escape of a control character: \b \f \n \r \t in
// both styles, \a and \v in Go's too; nullptr when there is none.
const char* shortEscape(char32_t r, EscapeStyle style);
// Appends the `digits` lowest hex digits of v, in lower case.
void appendHex(std::string& out, uint32_t v, int digits);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrintRune(char32_t r);

// Go's %q of a rune: a single-quoted character literal ('x', '\n', '\'').
std::string quoteRune(char32_t r);
// Go's strconv.CanBackquote: s fits in a raw `...` literal unchanged.
bool canBackquote(std::string_view s);
// Go's %#q of a string: `s` when canBackquote(s), else quote(s).
std::string quoteBackquoted(std::string_view s);

// One word single-quoted for a POSIX shell, a quote inside written '\''.
std::string shellQuote(std::string_view value);

}  // namespace fenno
