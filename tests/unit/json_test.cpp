/*
 * Pins down the JSON layer: the exact bytes the encoder writes, the wording and position of parse
 * errors, the treatment of number ranges, bad text, repeated keys and depth, and the helpers that
 * read fields of a record. Most tests loop over a table of inputs and expected texts. Parsers
 * return a result whose ok() must be checked before the value is used; the field readers write
 * through a reference and return an Error that is true on failure. Messages are compared in full,
 * so a change of wording has to be made here as well.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace fenno {

// The value converts implicitly, so a row can start with a plain string or double. Integers are
// wrapped in Json to keep their exact type.
struct JsonEncodeCase {
  Json value;
  std::string want;
};

TEST(JsonEncode, StringsEscapeLikeGo) {
  const std::vector<JsonEncodeCase> cases = {
      {"plain text", R"("plain text")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"quote \" back \\ slash /", R"("quote \" back \\ slash /")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Each invalid byte on its own: stray, truncated, surrogate, overlong.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEncode(c.value), c.want) << c.want;
}

TEST(JsonEncode, NumbersInGoShortestForm) {
  // Plain notation runs from 1e-6 up to just below 1e21; outside that an exponent is used. The
  // digits are the fewest that read back as the same double, so 466995368107450816 comes out as
  // 466995368107450800. Negative zero keeps its sign, and NaN, which JSON cannot express, becomes
  // null. The integer rows must be exact to the last digit, which a double could not hold.
  const std::vector<JsonEncodeCase> cases = {
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {466995368107450816.0, "466995368107450800"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(42), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEncode(c.value), c.want) << c.want;
}

TEST(JsonEncode, LayoutCompactAndIndented) {
  Json inner = Json::object();
  inner["c"] = nullptr;
  Json doc = Json::object();
  doc["b"] = 1;  // insertion order is kept
  doc["a"] = Json::array({1, inner, "x"});
  doc["e"] = Json::object();
  doc["f"] = Json::array();
  doc["t"] = true;

  // Compact form has no spaces at all.
  EXPECT_EQ(jsonEncode(doc), R"({"b":1,"a":[1,{"c":null},"x"],"e":{},"f":[],"t":true})");
  // Two spaces for each level is the default. Empty objects and arrays stay on one line instead of
  // opening a block.
  EXPECT_EQ(jsonEncodeIndent(doc),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"t\": true\n"
            "}");
  // The second argument is the number of spaces for each level.
  EXPECT_EQ(jsonEncodeIndent(Json::array({1}), 4), "[\n    1\n]");
  EXPECT_EQ(jsonEncodeIndent(Json::object()), "{}");
  EXPECT_EQ(jsonEncodeIndent(Json()), "null");
  // Keys go through the same escaping as values.
  EXPECT_EQ(jsonEncodeIndent(Json::object({{"k<", "v&"}})), "{\n  \"k\\u003c\": \"v\\u0026\"\n}");

  // A map sorts its keys by bytes.
  const std::map<std::string, int> sorted = {{"b", 2}, {"B", 1}, {"a", 3}};
  // "B" is byte 0x42 and "a" is 0x61, so the capital comes first. Here the order comes from the
  // map, not from insertion as in the document above.
  EXPECT_EQ(jsonEncode(Json(sorted)), R"({"B":1,"a":3,"b":2})");
}

// Pairs an input with the complete message it must produce; the tables for jsonParse and
// jsonParsePrefix share it.
struct JsonErrorCase {
  std::string input;
  std::string want;
};

TEST(JsonParse, SyntaxErrorsNameThePlace) {
  // Input that ends too early has no position in its message; a wrong character is reported with
  // its own line and column. A leading byte order mark shows up as its first byte, 0xEF, printed
  // as the character U+00EF. In "01" the 0 is already a complete value, so the 1 counts as text
  // after it. In the row with two accented letters x is the 7th character but the 9th byte.
  // "[1e400, x]" shows that a syntax error further on wins over the number's range.
  const std::vector<JsonErrorCase> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "line 1 column 1: invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "line 1 column 1: invalid character '\xc3\xaf' looking for beginning of value"},
      {"'a'", "line 1 column 1: invalid character '\\'' looking for beginning of value"},
      {"\x01", "line 1 column 1: invalid character '\\x01' looking for beginning of value"},
      {"[1,]", "line 1 column 4: invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "line 1 column 6: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "line 1 column 8: invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "line 1 column 8: invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "line 1 column 2: invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "line 1 column 4: invalid character '2' after array element"},
      {"\"a\tb\"", "line 1 column 3: invalid character '\\t' in string literal"},
      {"\"a\nb\"", "line 1 column 3: invalid character '\\n' in string literal"},
      {R"("\x")", "line 1 column 3: invalid character 'x' in string escape code"},
      {R"("\u12g4")", "line 1 column 6: invalid character 'g' in \\u hexadecimal character escape"},
      {"{} x", "line 1 column 4: invalid character 'x' after top-level value"},
      {"01", "line 1 column 2: invalid character '1' after top-level value"},
      {"-x", "line 1 column 2: invalid character 'x' in numeric literal"},
      {"1.e5", "line 1 column 3: invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "line 1 column 4: invalid character 'x' in exponent of numeric literal"},
      {"nulL", "line 1 column 4: invalid character 'L' in literal null (expecting 'l')"},
      // Lines count from 1; columns count characters, not bytes.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "line 3 column 7: invalid character '2' after object key"},
      {"[\"\xc3\xa9\xc3\xa9\" x]", "line 1 column 7: invalid character 'x' after array element"},
      // A value cut short inside a token: the token is named.
      {"-", "unexpected end of JSON input in numeric literal"},
      {"[1.", "unexpected end of JSON input after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input in literal true (expecting 'e')"},
      {"\"\\", "unexpected end of JSON input in string escape code"},
      {"\"\\u12", "unexpected end of JSON input in \\u hexadecimal character escape"},
      // Out-of-range numbers are reported only for otherwise valid text.
      {"[1e400]", "line 1 column 2: the number 1e400 is out of range"},
      {"[1e400, x]", "line 1 column 9: invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    const auto parsed = jsonParse(c.input);
    // ASSERT, because error() is read next and makes sense only for a failed parse.
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.want) << c.input;
  }
}

TEST(JsonParse, PrefixReadsFirstValueOnly) {
  // Whatever follows the first complete value is ignored, even where it is not JSON: "12x" gives
  // 12. The whole-text parser rejects trailing characters like these.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {R"({"a":1}garbage)", R"({"a":1})"}, {"12x", "12"},          {"[1]]", "[1]"},
      {"  \"s\" \"t\"", "\"s\""},          {"true false", "true"},
  };
  for (const auto& [input, want] : ok) {
    const auto parsed = jsonParsePrefix(input);
    ASSERT_TRUE(parsed.ok()) << input << ": " << parsed.error().message();
    // Encoding the result again shows exactly which part of the input was read.
    EXPECT_EQ(jsonEncode(*parsed), want);
  }
  // Input cut short gets the plain message here, even inside a token. For "tru" jsonParse adds
  // that it was in the literal true and expected 'e'; this function does not. Errors before the
  // end of the first value keep their position.
  const std::vector<JsonErrorCase> bad = {
      {"", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{\"a\":[1,", "unexpected end of JSON input"},
      {"x", "line 1 column 1: invalid character 'x' looking for beginning of value"},
      {"[1 x]", "line 1 column 4: invalid character 'x' after array element"},
  };
  for (const auto& c : bad) {
    const auto parsed = jsonParsePrefix(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.want) << c.input;
  }
}

TEST(JsonParse, Values) {
  // The numbers sit at the edges of the types: the smallest int64, the largest uint64, and one
  // more than that, followed by fractions, exponents and values too small for a double.
  auto parsed = jsonParse(R"([123, -9223372036854775808, 18446744073709551615, 18446744073709551616,
                              1.0, 1e2, 1e-400, -1e-400, 0.5, -0])");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Json& v = *parsed;
  EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<int64_t>(), 123);
  EXPECT_EQ(v[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // Too large for int64, so it is kept as unsigned.
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // 2 to the power of 64 fits neither integer type and falls back to a double, which holds this
  // value exactly.
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_EQ(v[3].get<double>(), 18446744073709551616.0);
  // The decimal point alone makes it a float, although 1.0 is a whole number.
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_EQ(v[5].get<double>(), 100.0);
  // A number too small to represent becomes zero and is no error, unlike 1e400, which is too
  // large.
  EXPECT_EQ(v[6].get<double>(), 0.0);
  // The sign has to be tested with signbit, since -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(v[7].get<double>()));
  EXPECT_EQ(v[8].get<double>(), 0.5);
  EXPECT_EQ(v[9].get<int64_t>(), 0);

  const std::vector<std::pair<std::string, std::string>> strings = {
      {R"("\u00e9\ud83d\ude00 \/\b\f\n\r\t\"\\")", "\xc3\xa9\xf0\x9f\x98\x80 /\b\f\n\r\t\"\\"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\udc00\ud800\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},  // low first, then high without low
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},  // one U+FFFD per bad byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f \xe6\x97\xa5\"", "\x7f \xe6\x97\xa5"},
  };
  for (const auto& [input, want] : strings) {
    const auto s = jsonParse(input);
    ASSERT_TRUE(s.ok()) << input << ": " << s.error().message();
    EXPECT_EQ(s->get<std::string>(), want) << input;
  }
}

TEST(JsonParse, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // The second "a" replaces the value 1 but does not move the key behind "b".
  auto small = jsonParse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(jsonEncode(*small), R"({"a":3,"b":2})");

  // Past the size where members get a hash index.
  std::string big = "{";
  std::string want = "{";
  // Builds 100 members k0 to k99 and the text expected after the repeats are applied. Keys 7 and
  // 90 already carry their negated values there, in their original places. In the input each
  // member ends with a comma, because two more follow.
  for (int i = 0; i < 100; ++i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want +=
        "\"k" + std::to_string(i) + "\":" + std::to_string(i == 7 || i == 90 ? -i : i) + (i < 99 ? "," : "}");
  }
  // The repeats come in the opposite order to the first occurrences, so a parser that moved a
  // repeated key to the end would give a different text.
  big += R"("k90":-90,"k7":-7})";
  auto parsed = jsonParse(big);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(jsonEncode(*parsed), want);
}

TEST(JsonParse, RoundTripsGoOutput) {
  // These texts are already in the encoder's own form: its escapes, its number notation and no
  // spaces. That is why parsing and encoding must give back the same bytes, with members in the
  // order they were read.
  const std::vector<std::string> docs = {
      R"({"slots":{"fenno-slot-1":{"status":"busy","assigned_issue":42,"assigned_repo":"pelmark/fenno","assigned_at":"2024-05-01T10:00:00.5+02:00"}},"queue":null})",
      R"([true,false,null,"\u003cb\u003e \u0026 \u2028",-1.5e-7,0.000001,1e+21,-0.5,[],{}])",
      "{\"nested\":[[[{\"x\":[1,2,{\"y\":\"\xef\xbf\xbd\"}]}]]]}",
  };
  for (const auto& doc : docs) {
    const auto parsed = jsonParse(doc);
    ASSERT_TRUE(parsed.ok()) << doc << ": " << parsed.error().message();
    EXPECT_EQ(jsonEncode(*parsed), doc);
    // The indented form differs as text, so it is compared as a parsed value.
    const auto again = jsonParse(jsonEncodeIndent(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(JsonParse, NestingDepthIsLimited) {
  // Arrays nested to the given depth, the innermost one empty: a depth of 2 gives "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deepest = jsonParse(nested(10000));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  // The encoder has to manage the full depth as well.
  EXPECT_EQ(jsonEncode(*deepest), nested(10000));

  const auto tooDeep = jsonParse(nested(10001));
  ASSERT_FALSE(tooDeep.ok());
  // The limit is inclusive: 10000 levels pass, and the error points at the bracket that opens
  // level 10001.
  EXPECT_EQ(tooDeep.error().message(), "line 1 column 10001: nesting deeper than 10000 levels");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(jsonParse(std::string(1000000, '{')).ok());
  EXPECT_FALSE(jsonParse(std::string(1000000, '[')).ok());
}

TEST(JsonGet, ReadsRecordFieldsLikeGo) {
  // The record has names that differ only in letter case, a null, and numbers that are awkward for
  // an int64.
  auto parsed = jsonParse(
      R"({"name":"x","n":7,"flag":true,"nil":null,"Upper":"u","dup":"a","DUP":"b","Dn":"c","dn":null,
                              "big":18446744073709551615,"frac":1.5,"exp":1e3})");
  ASSERT_TRUE(parsed.ok());
  const Json& obj = *parsed;

  // Starts with a value that must not survive: a missing or null member resets the target to empty
  // and is no error.
  std::string s = "stale";
  EXPECT_FALSE(jsonGet(obj, "name", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(jsonGet(obj, "missing", s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(jsonGet(obj, "nil", s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(jsonGet(obj, "upper", s));  // letter case is folded
  EXPECT_EQ(s, "u");
  // The order in the document decides, not the spelling: "dup" matches exactly and holds "a", but
  // the later "DUP" replaces it with "b".
  EXPECT_FALSE(jsonGet(obj, "dup", s));  // the last match wins
  EXPECT_EQ(s, "b");
  EXPECT_FALSE(jsonGet(obj, "dn", s));  // a later null leaves the value alone
  EXPECT_EQ(s, "c");

  int64_t n = -1;
  EXPECT_FALSE(jsonGet(obj, "n", n));
  EXPECT_EQ(n, 7);
  bool b = false;
  EXPECT_FALSE(jsonGet(obj, "flag", b));
  EXPECT_TRUE(b);

  // The calls run while the table is being built and share s, n and b; only the errors they return
  // are compared. 1e3 is a whole number but was read as a double, so it is refused as an integer
  // and shown as 1000. 18446744073709551615 is an integer but exceeds int64, which gets a message
  // of its own.
  const std::vector<std::pair<Error, std::string>> mismatches = {
      {jsonGet(obj, "n", s), "n: expected a string, found the number 7"},
      {jsonGet(obj, "flag", s), "flag: expected a string, found true"},
      {jsonGet(obj, "name", n), "name: expected an integer, found a string"},
      {jsonGet(obj, "frac", n), "frac: expected an integer, found the number 1.5"},
      {jsonGet(obj, "exp", n), "exp: expected an integer, found the number 1000"},
      {jsonGet(obj, "big", n),
       "big: expected an integer, found the number 18446744073709551615, which is too large"},
      {jsonGet(obj, "n", b), "n: expected true or false, found the number 7"},
      // The member is named as the document spells it, under the record's path.
      {jsonGet(obj, "upper", n), "Upper: expected an integer, found a string"},
      {jsonGet(obj, "n", s, "slots.fenno-slot-1"),
       "slots.fenno-slot-1.n: expected a string, found the number 7"},
      {jsonGet(Json::array(), "n", b), "expected an object, found an array"},
      {jsonGet(Json::array(), "n", b, "queue[2]"), "queue[2]: expected an object, found an array"},
  };
  for (const auto& [err, want] : mismatches) {
    ASSERT_TRUE(err) << want;
    EXPECT_EQ(err.message(), want);
  }
  EXPECT_FALSE(jsonGet(Json(), "n", n));  // a null record has empty fields

  EXPECT_EQ(jsonString(obj, "name"), "x");
  // The short forms return the value directly and drop the error: a mismatch reads as "" for a
  // string.
  EXPECT_EQ(jsonString(obj, "n"), "");
  EXPECT_EQ(jsonInt(obj, "n"), 7);
  // A fraction counts as a mismatch and gives 0; it is not rounded or cut to 1.
  EXPECT_EQ(jsonInt(obj, "frac"), 0);
}


TEST(JsonDecodeErrors, NamePathExpectedAndFound) {
  struct Case {
    Error err;
    std::string want;
  };
  // The path helpers build on each other: jsonPathItem("queue", 2) gives "queue[2]", and adding
  // the member "evt" gives "queue[2].evt". Starting from an empty path adds no dot, and an error
  // with an empty path has no prefix. jsonTypeError only words the message and does not compare
  // the types, as the row "expected an object, found an object" shows. A hyphen in a name does not
  // call for quotes; a space, or a name like "!r:x.org", does.
  const std::vector<Case> cases = {
      {jsonTypeError("", "an object", Json::array()), "expected an object, found an array"},
      {jsonTypeError(jsonPathMember("slots", "fenno-slot-1"), "an object", Json(3)),
       "slots.fenno-slot-1: expected an object, found the number 3"},
      {jsonTypeError(jsonPathMember(jsonPathItem("queue", 2), "evt"), "an object", Json(false)),
       "queue[2].evt: expected an object, found false"},
      {jsonTypeError(jsonPathItem("", 0), "an object", Json()), "[0]: expected an object, found null"},
      // Names that would not read plainly after a dot are quoted.
      {jsonTypeError(jsonPathMember("rooms.join", "!r:x.org"), "an object", Json::object()),
       R"(rooms.join["!r:x.org"]: expected an object, found an object)"},
      {jsonTypeError(jsonPathMember("", "a b"), "a string", Json(1.5)),
       R"(["a b"]: expected a string, found the number 1.5)"},
      // A string's text may be a secret and is never shown.
      {jsonTypeError("forgejo_token", "an integer", Json("s3cret")),
       "forgejo_token: expected an integer, found a string"},
      {jsonExpectObject(Json::array(), "slots"), "slots: expected an object, found an array"},
      {jsonExpectArray(Json("x"), "queue"), "queue: expected an array, found a string"},
  };
  for (const auto& c : cases) {
    // The jsonExpect rows are real checks, so an Error that is false would mean that a wrong type
    // was let through.
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err.message(), c.want);
  }
  EXPECT_FALSE(jsonExpectObject(Json()));  // null reads as empty
  EXPECT_FALSE(jsonExpectArray(Json()));
}

TEST(JsonGetTime, ReadsRFC3339OrNamesTheMember) {
  auto doc = jsonParse(R"({"at":"2024-05-06T07:08:09Z","bad":"yesterday","num":5,"nil":null})");
  ASSERT_TRUE(doc.ok());
  Time t;
  // An Error that is false means success, and t is then set; the next line formats it back to
  // compare it.
  ASSERT_FALSE(jsonGetTime(*doc, "at", t));
  EXPECT_EQ(formatRFC3339Nano(t), "2024-05-06T07:08:09Z");
  EXPECT_FALSE(jsonGetTime(*doc, "nil", t));
  // A null member is no error and clears the time left by the read before.
  EXPECT_TRUE(t.zero);
  // The offending text is quoted here, whereas a plain type mismatch says only that a string was
  // found. The last argument is the record's path, put before the member's name.
  EXPECT_EQ(jsonGetTime(*doc, "bad", t, "slots.s").message(),
            R"(slots.s.bad: expected an RFC 3339 time, found "yesterday")");
  // A value that is not a string is described by its type and number, and without a path the
  // message starts with the member.
  EXPECT_EQ(jsonGetTime(*doc, "num", t).message(), "num: expected an RFC 3339 time, found the number 5");
}

}  // namespace fenno
