#include "base/json.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace fenno {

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

  EXPECT_EQ(jsonEncode(doc), R"({"b":1,"a":[1,{"c":null},"x"],"e":{},"f":[],"t":true})");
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
  EXPECT_EQ(jsonEncodeIndent(Json::array({1}), 4), "[\n    1\n]");
  EXPECT_EQ(jsonEncodeIndent(Json::object()), "{}");
  EXPECT_EQ(jsonEncodeIndent(Json()), "null");
  EXPECT_EQ(jsonEncodeIndent(Json::object({{"k<", "v&"}})), "{\n  \"k\\u003c\": \"v\\u0026\"\n}");

  // A map sorts its keys by bytes.
  const std::map<std::string, int> sorted = {{"b", 2}, {"B", 1}, {"a", 3}};
  EXPECT_EQ(jsonEncode(Json(sorted)), R"({"B":1,"a":3,"b":2})");
}

struct JsonErrorCase {
  std::string input;
  std::string want;
};

TEST(JsonParse, SyntaxErrorsWordedLikeGo) {
  const std::vector<JsonErrorCase> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      // A value cut short inside a token: Go names the token.
      {"-", "invalid character ' ' in numeric literal"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      // Out-of-range numbers are reported only for otherwise valid text.
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    const auto parsed = jsonParse(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.want) << c.input;
  }
}

TEST(JsonParse, PrefixReadsFirstValueOnly) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {R"({"a":1}garbage)", R"({"a":1})"}, {"12x", "12"},          {"[1]]", "[1]"},
      {"  \"s\" \"t\"", "\"s\""},          {"true false", "true"},
  };
  for (const auto& [input, want] : ok) {
    const auto parsed = jsonParsePrefix(input);
    ASSERT_TRUE(parsed.ok()) << input << ": " << parsed.error().message();
    EXPECT_EQ(jsonEncode(*parsed), want);
  }
  const std::vector<JsonErrorCase> bad = {
      {"", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{\"a\":[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 x]", "invalid character 'x' after array element"},
  };
  for (const auto& c : bad) {
    const auto parsed = jsonParsePrefix(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.want) << c.input;
  }
}

TEST(JsonParse, Values) {
  auto parsed = jsonParse(R"([123, -9223372036854775808, 18446744073709551615, 18446744073709551616,
                              1.0, 1e2, 1e-400, -1e-400, 0.5, -0])");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Json& v = *parsed;
  EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<int64_t>(), 123);
  EXPECT_EQ(v[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_EQ(v[3].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_EQ(v[5].get<double>(), 100.0);
  EXPECT_EQ(v[6].get<double>(), 0.0);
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
  auto small = jsonParse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(jsonEncode(*small), R"({"a":3,"b":2})");

  // Past the size where members get a hash index.
  std::string big = "{";
  std::string want = "{";
  for (int i = 0; i < 100; ++i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want +=
        "\"k" + std::to_string(i) + "\":" + std::to_string(i == 7 || i == 90 ? -i : i) + (i < 99 ? "," : "}");
  }
  big += R"("k90":-90,"k7":-7})";
  auto parsed = jsonParse(big);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(jsonEncode(*parsed), want);
}

TEST(JsonParse, RoundTripsGoOutput) {
  const std::vector<std::string> docs = {
      R"({"slots":{"fenno-slot-1":{"status":"busy","assigned_issue":42,"assigned_repo":"pelmark/fenno","assigned_at":"2024-05-01T10:00:00.5+02:00"}},"queue":null})",
      R"([true,false,null,"\u003cb\u003e \u0026 \u2028",-1.5e-7,0.000001,1e+21,-0.5,[],{}])",
      "{\"nested\":[[[{\"x\":[1,2,{\"y\":\"\xef\xbf\xbd\"}]}]]]}",
  };
  for (const auto& doc : docs) {
    const auto parsed = jsonParse(doc);
    ASSERT_TRUE(parsed.ok()) << doc << ": " << parsed.error().message();
    EXPECT_EQ(jsonEncode(*parsed), doc);
    const auto again = jsonParse(jsonEncodeIndent(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(JsonParse, NestingDepthIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deepest = jsonParse(nested(10000));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(jsonEncode(*deepest), nested(10000));

  const auto tooDeep = jsonParse(nested(10001));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message(), "invalid character '[' exceeded max depth");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(jsonParse(std::string(1000000, '{')).ok());
  EXPECT_FALSE(jsonParse(std::string(1000000, '[')).ok());
}

TEST(JsonGet, ReadsRecordFieldsLikeGo) {
  auto parsed = jsonParse(
      R"({"name":"x","n":7,"flag":true,"nil":null,"Upper":"u","dup":"a","DUP":"b","Dn":"c","dn":null,
                              "big":18446744073709551615,"frac":1.5,"exp":1e3})");
  ASSERT_TRUE(parsed.ok());
  const Json& obj = *parsed;

  std::string s = "stale";
  EXPECT_FALSE(jsonGet(obj, "name", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(jsonGet(obj, "missing", s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(jsonGet(obj, "nil", s));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(jsonGet(obj, "upper", s));  // letter case is folded
  EXPECT_EQ(s, "u");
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

  const std::vector<std::pair<Error, std::string>> mismatches = {
      {jsonGet(obj, "n", s), "json: cannot unmarshal number into Go struct field .n of type string"},
      {jsonGet(obj, "flag", s), "json: cannot unmarshal bool into Go struct field .flag of type string"},
      {jsonGet(obj, "name", n), "json: cannot unmarshal string into Go struct field .name of type int64"},
      {jsonGet(obj, "frac", n), "json: cannot unmarshal number 1.5 into Go struct field .frac of type int64"},
      {jsonGet(obj, "exp", n), "json: cannot unmarshal number 1000 into Go struct field .exp of type int64"},
      {jsonGet(obj, "big", n),
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .big of type int64"},
      {jsonGet(obj, "n", b), "json: cannot unmarshal number into Go struct field .n of type bool"},
      {jsonGet(Json::array(), "n", b), "json: cannot unmarshal array into Go value of type struct"},
  };
  for (const auto& [err, want] : mismatches) {
    ASSERT_TRUE(err) << want;
    EXPECT_EQ(err.message(), want);
  }
  EXPECT_FALSE(jsonGet(Json(), "n", n));  // a null record has empty fields

  EXPECT_EQ(jsonString(obj, "name"), "x");
  EXPECT_EQ(jsonString(obj, "n"), "");
  EXPECT_EQ(jsonInt(obj, "n"), 7);
  EXPECT_EQ(jsonInt(obj, "frac"), 0);
}

}  // namespace fenno
