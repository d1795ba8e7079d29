#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenno {

// Go's %q: a double-quoted string with Go escapes (\n, \t, \", \\, \x.. for
// invalid bytes, \u.... for non-printable runes); printable UTF-8 stays raw.
std::string quote(std::string_view s);

// Number of characters (UTF-8 code points; each invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// Pads on the right with spaces to `width` characters ("%-*s" by characters).
std::string padRight(std::string_view s, std::size_t width);
// The first `n` characters of s (all of s when shorter).
std::string cutRunes(std::string_view s, std::size_t n);
// At most `n` bytes of s, never splitting a UTF-8 character: cut at the last
// character boundary at or before n.
std::string cutBytes(std::string_view s, std::size_t n);

// Trims Unicode white space at both ends (Go's strings.TrimSpace).
std::string trimSpace(std::string_view s);
// Trims Unicode white space at the end only.
std::string trimRightSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// A comma-separated list: pieces trimmed of white space, empty ones dropped.
std::vector<std::string> commaList(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// ASCII letters in lower case; other bytes unchanged.
std::string toLower(std::string_view s);
// s without the '/' characters at its end (Go's strings.TrimRight(s, "/")).
std::string trimTrailingSlashes(std::string_view s);

// The environment variable, or empty when unset.
std::string getenvString(const char* name);

// An id written in decimal digits only, at most 18 of them; 0 for anything
// else (empty, a sign, a letter, too long to be one).
int64_t decimalId(std::string_view s);

}  // namespace fenno
