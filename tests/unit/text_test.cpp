/*
 * Checks the text helpers on ASCII, multi-byte UTF-8 and invalid bytes. Counting, padding and
 * cutting work in characters, where a byte that belongs to no valid character counts as one.
 */
#include "base/text.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace fenno {

TEST(TextRunes, CountPadAndCut) {
  // "日本語" is three 3-byte characters; "\xff" is one invalid byte.
  const std::string jp = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount(jp), 3u);
  EXPECT_EQ(runeCount("a\xff\xfe"), 3u);
  // The literal is split because "\x82a" would otherwise be read as one longer hex escape.
  EXPECT_EQ(runeCount("\xe2\x82"
                      "a"),
            3u);  // a cut-short character counts per byte
  EXPECT_EQ(runeCount("\xf0\x9f\x98\x80"), 1u);

  // Width is counted in characters: the three characters take up nine bytes, and two spaces bring
  // them to 5.
  EXPECT_EQ(padRight(jp, 5), jp + "  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("a\xff", 4), "a\xff  ");
  EXPECT_EQ(padRight("", 2), "  ");

  EXPECT_EQ(cutRunes(jp, 2), jp.substr(0, 6));
  EXPECT_EQ(cutRunes(jp, 9), jp);
  EXPECT_EQ(cutRunes("a\xff"
                     "b",
                     2),
            "a\xff");
  EXPECT_EQ(cutRunes("abc", 0), "");

  struct Case {
    std::string s;
    std::size_t n;
    std::string want;
  };
  // Here the limit is in bytes and a character is not cut apart. Four bytes of the Japanese text
  // leave room for one 3-byte character, and two bytes for none.
  const Case bytes[] = {
      {jp, 4, jp.substr(0, 3)},
      {jp, 5, jp.substr(0, 3)},
      {jp, 6, jp.substr(0, 6)},
      {jp, 2, ""},
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"a\xff"
       "b",
       2, "a\xff"},
      {"ab", 0, ""},
  };
  for (const auto& c : bytes) EXPECT_EQ(cutBytes(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(TextStrings, TrimSpaceIsUnicodeAware) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n x y \r\n\v\f", "x y"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},              // U+3000, U+00A0
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\x8a", "x"},  // U+0085, U+2028, U+200A
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is not white space
      {"\xff ", "\xff"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(TextStrings, SplitJoinAndFriends) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // With a separator, empty input still gives one empty piece. With an empty separator the text is
  // split into characters, so empty input gives no pieces.
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a", "a"), (V{"", ""}));
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(split("a\xe6\x97\xa5\xff", ""), (V{"a", "\xe6\x97\xa5", "\xff"}));
  EXPECT_EQ(split("", ""), V{});

  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"x"}, ","), "x");

  EXPECT_TRUE(hasPrefix("fenno-slot-1", "fenno-slot-"));
  EXPECT_FALSE(hasPrefix("fenno", "fenno-"));
  EXPECT_TRUE(hasSuffix("file.json", ".json"));
  EXPECT_FALSE(hasSuffix("json", ".json"));
  // The bytes C3 84 are an upper-case letter with an umlaut and stay as they are.
  EXPECT_EQ(toLower("MiXeD \xc3\x84"
                    "BC"),
            "mixed \xc3\x84"
            "bc");  // ASCII letters only
  EXPECT_EQ(trimTrailingSlashes("https://h:8448///"), "https://h:8448");
  EXPECT_EQ(trimTrailingSlashes("/"), "");
  EXPECT_EQ(trimTrailingSlashes("a/b"), "a/b");

  // Clears any value inherited from the caller, so that the unset case is really tested; it reads
  // as an empty string.
  unsetenv("FENNO_TEXT_TEST_VAR");
  EXPECT_EQ(getenvString("FENNO_TEXT_TEST_VAR"), "");
  setenv("FENNO_TEXT_TEST_VAR", "value", 1);
  EXPECT_EQ(getenvString("FENNO_TEXT_TEST_VAR"), "value");
  unsetenv("FENNO_TEXT_TEST_VAR");
}

}  // namespace fenno
