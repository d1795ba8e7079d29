/*
 * Turns command-line text into typed flag values. setFlagValue picks a parser by the flag's kind,
 * writes through the flag's pointer and marks the flag changed only after parsing succeeded, so a
 * rejected value leaves the flag as it was. For integers, parseGoInt takes off the sign,
 * parseUintBase0 reads the magnitude as unsigned, and parseGoInt then applies the signed range.
 */
#include "cli/values.h"

#include <limits>

#include "base/text.h"

namespace cli {

namespace {

// The value itself is quoted by the caller's "invalid argument" message.
fenno::Error notAnInteger() { return fenno::makeError("expected an integer"); }

fenno::Error outOfRange(int bitSize) {
  // Unsigned, because for bitSize 64 the cutoff is 2^63, one more than int64_t can hold.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  return fenno::makeError("expected an integer from -" + std::to_string(cutoff) + " to " +
                          std::to_string(cutoff - 1));
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's rule: '_' only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes.
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = lowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects "_1", where saw is still '^', and "1__0", where it is '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { Ok, Syntax, Range };

// strconv.ParseUint(s, 0, 64) without the sign; s is what follows it.
UintStatus parseUintBase0(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return UintStatus::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: "0x" is taken as octal instead and fails at 'x'. A lone "0"
    // is octal with nothing left to read, which gives 0.
    char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base overflows. In base 10 it is 1844674407370955162, since ten
  // times that is 18446744073709551620, just above the maximum.
  const uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char raw : s) {
    char c = lowerAscii(raw);
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return UintStatus::Syntax;
    }
    if (d >= base) return UintStatus::Syntax;
    if (n >= cutoff) {
      out = maxVal;
      return UintStatus::Range;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The multiplication fitted, but adding the digit may still wrap: 18446744073709551610 + 6
    // becomes 0.
    if (n1 < n) {
      out = maxVal;
      return UintStatus::Range;
    }
    n = n1;
  }
  // Checks the text with its prefix, since the digits alone would make "0x_1" look like a leading
  // underscore.
  if (underscores && !underscoresOk(whole)) return UintStatus::Syntax;
  out = n;
  return UintStatus::Ok;
}

}  // namespace

fenno::Result<int64_t> parseGoInt(std::string_view s, int bitSize) {
  if (s.empty()) return notAnInteger();
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  // A range failure of the unsigned parse still ends in the signed range check.
  if (parseUintBase0(digits, un) == UintStatus::Syntax) return notAnInteger();
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  // The negative side reaches one further: with 32 bits "-2147483648" passes and "2147483648" does
  // not. An overflowed parse left the maximum in un, which fails either test.
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) return outOfRange(bitSize);
  // Negated while unsigned, so a magnitude of 2^63 becomes the lowest int64_t without signed
  // overflow.
  if (neg) return static_cast<int64_t>(0 - un);
  return static_cast<int64_t>(un);
}

fenno::Result<bool> parseGoBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return fenno::makeError("expected true or false");
}

fenno::Error setFlagValue(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case FlagKind::String:
      *flag.str = value;
      break;
    case FlagKind::Int:
    case FlagKind::Int64: {
      // Int is held to 32 bits here, so the cast to int below loses nothing.
      auto n = parseGoInt(value, flag.kind == FlagKind::Int ? 32 : 64);
      if (!n.ok()) return n.error();
      if (flag.kind == FlagKind::Int) {
        *flag.i32 = static_cast<int>(*n);
      } else {
        *flag.i64 = *n;
      }
      break;
    }
    case FlagKind::Bool: {
      auto b = parseGoBool(value);
      if (!b.ok()) return b.error();
      *flag.boolean = *b;
      break;
    }
    case FlagKind::StringArray:
      // The first occurrence replaces the default; later ones append.
      if (!flag.changed) flag.strings->clear();
      flag.strings->push_back(value);
      break;
  }
  // This also makes the next string array value append: with default {a}, the values b and c give
  // {b, c}.
  flag.changed = true;
  return {};
}

}  // namespace cli
