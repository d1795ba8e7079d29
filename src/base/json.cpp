/*
 * Parses JSON text into Json values, writes values back as text, and reads single typed fields out
 * of objects. The parser keeps its open containers on a heap stack and hands each finished value
 * to the container on top, while the writer recurses over the value. The field readers start from
 * a zero value, match names without regard to ASCII case and pass over nulls. Their errors name
 * the member by its path and say what was expected and what was found.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace fenno {

namespace {

// ---- writing ----

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // start of the run of bytes copied unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // <, > and & are escaped too, as Go's encoder does by default, so that the text can stand
      // inside an HTML script element.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      // The unchanged run is copied out before each escape, and start then moves past the escaped
      // byte so that it is not copied as well.
      out.append(s, start, i - start);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (const char* e = shortEscape(c, EscapeStyle::Json)) {
        out += e;
      } else {  // other control characters and <, >, &
        out += "\\u00";
        appendHex(out, c, 2);
      }
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (!r.valid) {
      out.append(s, start, i - start);
      // Steps over one byte only, so decoding tries again at the very next byte and each invalid
      // byte gets its own replacement.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings, but older JavaScript takes them as line ends,
    // so they are escaped.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s, start, i - start);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + r.size;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Go's float64 form: the shortest digits that read back as the same value,
// plain decimal notation unless the magnitude is below 1e-6 or from 1e21 on.
void appendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // no JSON form; never produced by parsing
    return;
  }
  char buf[64];
  // The scientific form has one fixed shape, which is split into digits and exponent: 1234.5 gives
  // "1.2345e+03", so digits is "12345" and exp is 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    // The sign is taken from the text and not from a comparison with zero, so negative zero keeps
    // it and is written as -0.
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  std::string digits(1, sci[0]);
  // With a single digit, as in "5e-02", the e is at index 1 and there is no point or fraction to
  // take.
  if (ePos > 1) digits.append(sci.substr(2, ePos - 2));
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  const double mag = std::fabs(d);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int absExp = exp < 0 ? -exp : exp;
    if (exp >= 0 && absExp < 10) out += '0';
    // Going through an int drops the padding of the scientific form, so "1e-07" is written as
    // 1e-7.
    out += std::to_string(absExp);
    return;
  }
  // Places the point in the digits. 0.05 has digits "5" and point -1, so one zero goes in after
  // "0."; 12.5 has digits "125" and point 2; 1200 has digits "12" and point 4, so two zeros
  // follow.
  const int point = exp + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // A float without a fraction is written without a point, so 3.0 becomes 3 and would be read
    // back as an integer.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void appendNewline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// indent < 0 writes the compact form.
void appendJsonValue(std::string& out, const Json& v, int indent, int depth) {
  // Each level of nesting is one recursive call; depth is used only for the indent.
  switch (v.type()) {
    case Json::value_t::object: {
      // Members are written in the order the object holds them; nothing is sorted here.
      const auto& members = v.get_ref<const Json::object_t&>();
      // Handled apart so that an empty object stays {} in the indented form too, with no line
      // break between the braces.
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) appendNewline(out, indent, depth + 1);
        appendJsonString(out, key);
        out += indent >= 0 ? ": " : ":";
        appendJsonValue(out, value, indent, depth + 1);
      }
      // Back to the container's own depth, so the closing brace lines up with the line that opened
      // it.
      if (indent >= 0) appendNewline(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) appendNewline(out, indent, depth + 1);
        appendJsonValue(out, items[i], indent, depth + 1);
      }
      if (indent >= 0) appendNewline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendJsonDouble(out, v.get<double>());
      return;
    default:  // null, and kinds JSON text has no form for
      out += "null";
      return;
  }
}

// ---- reading ----

constexpr std::size_t kMaxJsonDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isJsonDigit(char c) { return c >= '0' && c <= '9'; }

int jsonHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a number literal that does not fit a double is too large (as
// opposed to too small, which reads as zero).
bool numberLiteralOverflows(std::string_view lit) {
  // Compares powers of ten only: 1e400 gives 0 + 400 and is too large, 0.001e-400 gives -3 - 400
  // and is too small. So rough a test is enough because from_chars has already found the literal
  // outside the range of a double, and no such literal lies near 1.
  std::size_t i = lit.front() == '-' ? 1 : 0;
  int64_t leadExp = 0;  // power of ten of the first significant digit
  int64_t intDigits = 0;
  for (; i < lit.size() && isJsonDigit(lit[i]); ++i) {
    if (intDigits > 0 || lit[i] != '0') ++intDigits;
  }
  if (intDigits > 0) {
    leadExp = intDigits - 1;
  } else if (i < lit.size() && lit[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < lit.size() && lit[i] == '0'; ++i) ++zeros;
    // The first significant digit follows the zeros: 0.05 has one zero after the point, which
    // gives -2.
    leadExp = -(zeros + 1);
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    const bool negative = i < lit.size() && lit[i] == '-';
    if (i < lit.size() && (lit[i] == '-' || lit[i] == '+')) ++i;
    // The cap keeps a very long exponent from overflowing the integer. The bytes are known to be
    // digits because readNumber has checked the literal.
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1000000000);
    if (negative) exp = -exp;
  }
  return leadExp + exp > 0;
}

// One JSON text with Go's grammar. Iterative, so that deep
// nesting costs heap, not stack.
class JsonParser {
 public:
  // The text is viewed, not copied, so it must outlive the parser. Parsed strings are copied out
  // of it.
  JsonParser(std::string_view text, bool wholeText) : s_(text), whole_(wholeText) {}

  Result<Json> parse();

 private:
  // One container that is still open. For an object, readKey fills key and addMember uses it up
  // once the value is complete.
  struct Frame {
    Json value;
    std::string key;                                     // the member being read, for objects
    std::unordered_map<std::string, std::size_t> index;  // key -> member, for large objects
  };

  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() && isJsonSpace(s_[pos_])) ++pos_;
  }
  // "line L column C: " for the byte at `at`; columns count characters.
  std::string position(std::size_t at) const;
  // The byte is named as the rune of the same value ('x', '\n', 'ï').
  Error syntaxError(std::size_t at, std::string_view context) const {
    // The byte at `at` must exist; callers test for the end of the text first and return truncated
    // there.
    return makeError(position(at) + "invalid character " + quoteRune(static_cast<unsigned char>(s_[at])) +
                     " " + std::string(context));
  }
  // The text ended inside a value. A whole-text parse names the token that
  // was cut short.
  Error truncated(std::string_view context) const {
    if (whole_ && !context.empty()) return makeError("unexpected end of JSON input " + std::string(context));
    return makeError("unexpected end of JSON input");
  }

  Error readString(std::string& out);
  Error readUnicodeEscape(std::string& out);
  Error readKey(Frame& frame);
  Error readNumber(Json& out);
  Error readLiteral(std::string_view word, Json value, Json& out);
  static void addMember(Frame& frame, Json value);

  std::string_view s_;
  bool whole_;
  std::size_t pos_ = 0;
  Error rangeError_;  // reported only when the text has no syntax error
};

std::string JsonParser::position(std::size_t at) const {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {  // not a continuation byte
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column) + ": ";
}

Error JsonParser::readString(std::string& out) {
  // Expects pos_ at the opening quote and leaves it just past the closing one. Text is appended to
  // out in runs, and a run is copied when an escape, an invalid byte or the end interrupts it.
  ++pos_;  // opening quote
  std::size_t start = pos_;
  for (;;) {
    if (atEnd()) return truncated("");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_, start, pos_ - start);
      ++pos_;
      return {};
    }
    if (c == '\\') {
      out.append(s_, start, pos_ - start);
      if (pos_ + 1 >= s_.size()) return truncated("in string escape code");
      const char e = s_[pos_ + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
        case '/':
        case '"':
          out += e;
          break;
        case 'u':
          if (auto err = readUnicodeEscape(out)) return err;
          // readUnicodeEscape has already moved pos_ past the escape, so the two-byte step below
          // must be skipped.
          start = pos_;
          continue;
        default:
          return syntaxError(pos_ + 1, "in string escape code");
      }
      pos_ += 2;
      start = pos_;
      continue;
    }
    // Control characters, line breaks and tabs included, are accepted only as escapes.
    if (c < 0x20) return syntaxError(pos_, "in string literal");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const utf8::Rune r = utf8::decode(s_, pos_);
    // A valid character stays part of the current run and is copied later; an invalid one ends the
    // run and is replaced.
    if (!r.valid) {
      out.append(s_, start, pos_ - start);
      utf8::append(out, utf8::kRuneError);
      start = pos_ + 1;
    }
    pos_ += r.size;
  }
}

// At `\u`: reads the escape, and the low half that follows a high surrogate.
// A surrogate without its partner becomes U+FFFD.
Error JsonParser::readUnicodeEscape(std::string& out) {
  // Returns -1 instead of an error, so it can also probe for a second escape that may not be
  // there.
  const auto hex4 = [this](std::size_t at) -> int {  // -1 when not \uXXXX
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int h = jsonHexDigitValue(s_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  // The digits are checked one by one before hex4 runs, so that a bad or missing one is reported
  // at its own place.
  for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
    if (i >= s_.size()) return truncated("in \\u hexadecimal character escape");
    if (jsonHexDigitValue(s_[i]) < 0) return syntaxError(i, "in \\u hexadecimal character escape");
  }
  const int r = hex4(pos_);
  pos_ += 6;
  if (r < 0xD800 || r > 0xDFFF) {
    utf8::append(out, static_cast<char32_t>(r));
    return {};
  }
  const int low = hex4(pos_);
  // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
  // U+1F600.
  if (r < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
    utf8::append(
        out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
    pos_ += 6;
  } else {
    utf8::append(out, utf8::kRuneError);
  }
  return {};
}

Error JsonParser::readKey(Frame& frame) {
  // Leaves pos_ just past the colon, where the value starts. It also runs after each comma in an
  // object, so the trailing comma in {"a":1,} is rejected here at the closing brace.
  skipSpace();
  if (atEnd()) return truncated("");
  if (s_[pos_] != '"') return syntaxError(pos_, "looking for beginning of object key string");
  frame.key.clear();
  if (auto err = readString(frame.key)) return err;
  skipSpace();
  if (atEnd()) return truncated("");
  if (s_[pos_] != ':') return syntaxError(pos_, "after object key");
  ++pos_;
  return {};
}

Error JsonParser::readNumber(Json& out) {
  // The caller has already seen a minus sign or a digit at pos_, so the first byte needs no end
  // check.
  const std::size_t start = pos_;
  bool integral = true;
  const auto digits = [this] {
    while (!atEnd() && isJsonDigit(s_[pos_])) ++pos_;
  };
  if (s_[pos_] == '-') {
    ++pos_;
    if (atEnd()) return truncated("in numeric literal");
    if (!isJsonDigit(s_[pos_])) return syntaxError(pos_, "in numeric literal");
  }
  // A leading zero is the whole integer part, so in 01 the number ends after the 0 and the 1 is
  // left to the caller.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!atEnd() && s_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (atEnd()) return truncated("after decimal point in numeric literal");
    if (!isJsonDigit(s_[pos_])) return syntaxError(pos_, "after decimal point in numeric literal");
    digits();
  }
  if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (atEnd()) return truncated("in exponent of numeric literal");
    if (!isJsonDigit(s_[pos_])) return syntaxError(pos_, "in exponent of numeric literal");
    digits();
  }
  const std::string_view lit = s_.substr(start, pos_ - start);
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();

  // Integers stay exact as long as they fit: int64 is tried first, then uint64 for values from
  // 9223372036854775808 up. Anything wider goes on to the double below and may lose digits.
  if (integral) {
    int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) {
      out = i;
      return {};
    }
    uint64_t u = 0;
    if (lit.front() != '-' && std::from_chars(first, last, u).ec == std::errc()) {
      out = u;
      return {};
    }
  }
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  // from_chars leaves d unset when the value is out of range, so it is chosen here: 1e400 is an
  // error, while 1e-400 reads as zero and keeps its sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (numberLiteralOverflows(lit)) {
      // Only the first such number is kept. Reading goes on with 0 in its place, so the rest of
      // the text is still checked.
      if (!rangeError_) {
        rangeError_ = makeError(position(start) + "the number " + std::string(lit) + " is out of range");
      }
      d = 0;
    } else {
      d = lit.front() == '-' ? -0.0 : 0.0;
    }
  }
  out = d;
  return {};
}

Error JsonParser::readLiteral(std::string_view word, Json value, Json& out) {
  // Starts at 1 because the caller chose the word by its first letter. For "trux" the error points
  // at the x and says that 'e' was expected.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i < s_.size() && s_[pos_ + i] == word[i]) continue;
    const std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
    if (pos_ + i >= s_.size()) return truncated(context);
    return syntaxError(pos_ + i, context);
  }
  pos_ += word.size();
  out = std::move(value);
  return {};
}

void JsonParser::addMember(Frame& frame, Json value) {
  // Members keep their first position; a repeated key takes the later value.
  // The plain vector underneath, whose lookups do not search by key.
  Json::object_t::Container& members = frame.value.get_ref<Json::object_t&>();
  constexpr std::size_t kIndexFrom = 32;
  // A small object is searched member by member. From 32 members on a hash index takes over, so
  // that the cost of a large object does not grow with the square of its size.
  if (members.size() < kIndexFrom) {
    for (auto& member : members) {
      if (member.first == frame.key) {
        member.second = std::move(value);
        return;
      }
    }
  } else {
    // Built once, when the object has reached 32 members. The stored positions stay right because
    // members are only appended or overwritten while the frame is open.
    if (frame.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
    }
    // One call both looks the key up and, if it is new, records the position it is about to take
    // at the end.
    const auto [it, inserted] = frame.index.emplace(frame.key, members.size());
    if (!inserted) {
      members[it->second].second = std::move(value);
      return;
    }
  }
  // The key can be moved away because readKey clears it before reading the next one.
  members.emplace_back(std::move(frame.key), std::move(value));
}

Result<Json> JsonParser::parse() {
  // The outer loop starts a value and the inner one places finished values. For [1,2] the bracket
  // pushes a frame, 1 is added to it, the comma goes back out for the 2, and the closing bracket
  // pops the frame and makes the array the finished value.
  std::vector<Frame> stack;
  Json value;  // the value completed last
  for (;;) {
    // Start of a value.
    skipSpace();
    if (atEnd()) return truncated("");
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Tested before the push, so 10000 open containers are accepted and one more is refused.
      if (stack.size() >= kMaxJsonDepth) {
        return makeError(position(pos_) + "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
      ++pos_;
      const bool isObject = c == '{';
      stack.push_back(Frame{isObject ? Json::object() : Json::array(), {}, {}});
      skipSpace();
      if (atEnd()) return truncated("");
      // An empty container is complete at once. Otherwise an object's first key is read here, so
      // that the outer loop goes on at a value.
      if (s_[pos_] != (isObject ? '}' : ']')) {
        if (isObject) {
          if (auto err = readKey(stack.back())) return err;
        }
        continue;  // first member or element
      }
      ++pos_;
      value = std::move(stack.back().value);
      stack.pop_back();
    } else if (c == '"') {
      std::string str;
      if (auto err = readString(str)) return err;
      value = std::move(str);
    } else if (c == '-' || isJsonDigit(c)) {
      if (auto err = readNumber(value)) return err;
    } else if (c == 't') {
      if (auto err = readLiteral("true", true, value)) return err;
    } else if (c == 'f') {
      if (auto err = readLiteral("false", false, value)) return err;
    } else if (c == 'n') {
      if (auto err = readLiteral("null", nullptr, value)) return err;
    } else {
      return syntaxError(pos_, "looking for beginning of value");
    }

    // A value is complete: hand it to its container and see what follows,
    // closing containers until one wants another value.
    for (;;) {
      if (stack.empty()) {
        // A prefix parse stops right after its value and does not look at what follows.
        if (whole_) {
          skipSpace();
          if (!atEnd()) return syntaxError(pos_, "after top-level value");
        }
        if (rangeError_) return rangeError_;
        return value;
      }
      Frame& top = stack.back();
      const bool isObject = top.value.is_object();
      if (isObject) {
        addMember(top, std::move(value));
      } else {
        top.value.push_back(std::move(value));
      }
      skipSpace();
      if (atEnd()) return truncated("");
      const char d = s_[pos_];
      if (d == ',') {
        // After a comma a value has to follow, so the closing bracket in [1,] is rejected by the
        // outer loop as no beginning of a value.
        ++pos_;
        if (isObject) {
          if (auto err = readKey(top)) return err;
        }
        break;
      }
      if (d != (isObject ? '}' : ']')) {
        return syntaxError(pos_, isObject ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      // The container is moved out before the pop, which destroys the frame that top refers to. It
      // then goes round the inner loop as a finished value for its own parent.
      value = std::move(top.value);
      stack.pop_back();
    }
  }
}

// ---- lenient record readers ----

}  // namespace

bool jsonKeyFoldEquals(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, which keeps lengths equal; other bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* jsonFindMember(const Json& obj, std::string_view key) {
  // The last member that matches and is not null wins: in {"ID":1,"Id":2,"id":null} the result is
  // the 2. The pointer leads into obj, so it holds only as long as obj is not changed.
  const Json* found = nullptr;
  if (!obj.is_object()) return found;
  for (const auto& [name, value] : obj.items()) {
    if (!value.is_null() && jsonKeyFoldEquals(name, key)) found = &value;
  }
  return found;
}

namespace {

// A member name that reads plainly after a dot; others are quoted.
bool isPlainPathName(std::string_view key) {
  // An empty name would vanish after a dot, so it is quoted and shows up as [""].
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// What a value is, for "found ...". Strings are named by kind only: their
// text may be a token.
std::string describeFound(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_number()) return "the number " + jsonEncode(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "null";
}

}  // namespace

Error jsonExpectedError(std::string_view path, std::string_view expected, std::string_view found) {
  std::string msg;
  // Gives, for example, "a.b: expected a string, found an array"; for the top-level value, with an
  // empty path, the prefix is left out.
  if (!path.empty()) msg.append(path).append(": ");
  msg.append("expected ").append(expected).append(", found ").append(found);
  return makeError(std::move(msg));
}

namespace {

// Walks the members that decode into field `key` the way Go fills a struct
// field: the exact name or any ASCII case variant, in document order, the
// last one winning; null members leave the field alone. `store` returns what
// it found in a value it cannot take, or nothing. The first mismatch is
// returned, named by the member's own spelling.
template <class Store>
Error decodeField(const Json& obj, std::string_view key, std::string_view path, std::string_view expected,
                  Store store) {
  if (auto err = jsonExpectObject(obj, path)) return err;
  // A null in place of the object passes the check above and counts as having no members. It has
  // to be caught here, before get_ref asks for an object.
  if (obj.is_null()) return {};
  Error first;
  for (const auto& [name, value] : obj.get_ref<const Json::object_t&>()) {
    if (value.is_null() || !jsonKeyFoldEquals(name, key)) continue;
    // Matching goes on after a mismatch, so a value can be stored although an error is returned:
    // reading an integer from {"n":"x","N":5} stores 5 and reports n.
    if (auto found = store(value); !found.empty() && !first) {
      first = jsonExpectedError(jsonPathMember(path, name), expected, found);
    }
  }
  return first;
}

}  // namespace

std::string jsonEncode(const Json& value) {
  std::string out;
  appendJsonValue(out, value, -1, 0);
  return out;
}

std::string jsonEncodeIndent(const Json& value, int indent) {
  std::string out;
  // A negative indent would select the compact form, so it is raised to 0, which gives line breaks
  // without leading spaces.
  appendJsonValue(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

Result<Json> jsonParse(std::string_view text) { return JsonParser(text, true).parse(); }

// Reads the first value and ignores the rest, so {"a":1} followed by other text still succeeds.
Result<Json> jsonParsePrefix(std::string_view text) { return JsonParser(text, false).parse(); }

std::string jsonPathMember(std::string_view path, std::string_view key) {
  std::string out(path);
  // With the path a, the key b gives a.b, and the key "x y" gives a["x y"].
  if (isPlainPathName(key)) {
    if (!out.empty()) out += '.';
    out.append(key);
  } else {
    out += '[';
    appendJsonString(out, key);
    out += ']';
  }
  return out;
}

std::string jsonPathItem(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

Error jsonTypeError(std::string_view path, std::string_view expected, const Json& found) {
  return jsonExpectedError(path, expected, describeFound(found));
}

Error jsonExpectObject(const Json& value, std::string_view path) {
  // Null passes as well, so a caller has to test for it before taking members from the value.
  if (value.is_object() || value.is_null()) return {};
  return jsonTypeError(path, "an object", value);
}

Error jsonExpectArray(const Json& value, std::string_view path) {
  if (value.is_array() || value.is_null()) return {};
  return jsonTypeError(path, "an array", value);
}

Error jsonGet(const Json& obj, std::string_view key, std::string& out, std::string_view path) {
  // Cleared first, so that a missing, null or mistyped member does not leave the caller's old text
  // in place.
  out.clear();
  return decodeField(obj, key, path, "a string", [&out](const Json& v) -> std::string {
    if (!v.is_string()) return describeFound(v);
    out = v.get<std::string>();
    return {};
  });
}

Error jsonGet(const Json& obj, std::string_view key, int64_t& out, std::string_view path) {
  out = 0;
  return decodeField(obj, key, path, "an integer", [&out](const Json& v) -> std::string {
    // is_number_integer is also true for unsigned values, so they are kept out here and checked
    // for range below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    // Unsigned values above 9223372036854775807 end up here, with a reason of their own, since
    // "found the number" alone would not explain the mismatch.
    if (v.is_number_unsigned()) return "the number " + jsonEncode(v) + ", which is too large";
    // A number written with a point or an exponent was parsed as a float, so 1.0 and 1e3 are
    // refused too.
    return describeFound(v);
  });
}

Error jsonGet(const Json& obj, std::string_view key, bool& out, std::string_view path) {
  out = false;
  return decodeField(obj, key, path, "true or false", [&out](const Json& v) -> std::string {
    if (!v.is_boolean()) return describeFound(v);
    out = v.get<bool>();
    return {};
  });
}

Error jsonGetTime(const Json& obj, std::string_view key, Time& out, std::string_view path) {
  out = Time{};
  if (auto err = jsonExpectObject(obj, path)) return err;
  if (obj.is_null()) return {};
  for (const auto& [name, value] : obj.get_ref<const Json::object_t&>()) {
    if (value.is_null() || !jsonKeyFoldEquals(name, key)) continue;
    // Stops at the first bad member, where decodeField would go on to later spellings. A time
    // stored from an earlier spelling stays in out.
    if (!value.is_string()) return jsonTypeError(jsonPathMember(path, name), "an RFC 3339 time", value);
    const auto& text = value.get_ref<const std::string&>();
    auto t = parseRFC3339(text);
    // The text is quoted in full here, whereas describeFound names a string only by its kind.
    if (!t.ok()) return jsonExpectedError(jsonPathMember(path, name), "an RFC 3339 time", quote(text));
    out = *t;
  }
  return {};
}

std::string jsonString(const Json& obj, std::string_view key) {
  std::string out;
  // The error is dropped, and any mismatch gives an empty string even if another spelling of the
  // key held a good one.
  if (jsonGet(obj, key, out)) return {};
  return out;
}

int64_t jsonInt(const Json& obj, std::string_view key) {
  int64_t out = 0;
  // Missing, null and mistyped members all give 0; jsonGet returns an error for the mistyped ones.
  if (jsonGet(obj, key, out)) return 0;
  return out;
}

}  // namespace fenno
