/*
 * Compares the quoting functions byte for byte with expected text for plain, control, malformed
 * and multibyte input. A table drives the double-quoted form and names the row on failure. The
 * second test covers the single-rune and backquoted forms, whose delimiters change what has to be
 * escaped.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"
#include "base/text.h"

namespace {

struct QuoteCase {
  const char* name;
  // A std::string can hold a NUL byte; the "other controls" row passes its length of 3 for that
  // reason.
  std::string in;
  std::string want;
};

TEST(Quote, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "fenno agent", R"("fenno agent")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable UTF-8 raw", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"replacement char itself is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence, byte by byte", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"latin-1 no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"astral format char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Unicode 15.0 additions (Kawi, CJK extension H, an emoji) are printable.
      {"unicode 15 letters", "\xf0\x91\xbc\x84\xf0\xb1\x8d\x90\xf0\x9f\x9b\x9c", "\"\xf0\x91\xbc\x84\xf0\xb1\x8d\x90\xf0\x9f\x9b\x9c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(fenno::quote(c.in), c.want) << c.name;
}

TEST(Quote, RuneAndBackquoteForms) {
  EXPECT_EQ(fenno::quoteRune(U'x'), "'x'");
  // Only the delimiter in use is escaped: here the single quote is and the double quote is not,
  // the reverse of quote().
  EXPECT_EQ(fenno::quoteRune(U'\''), R"('\'')");
  EXPECT_EQ(fenno::quoteRune(U'"'), R"('"')");
  EXPECT_EQ(fenno::quoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(fenno::quoteRune(0xc3), "'\xc3\x83'");  // a byte shown as the Latin-1 rune
  EXPECT_EQ(fenno::quoteRune(0x80), R"('\u0080')");
  // A surrogate is no valid character and is replaced by U+FFFD.
  EXPECT_EQ(fenno::quoteRune(0xd800), "'\xef\xbf\xbd'");

  EXPECT_EQ(fenno::quoteBackquoted("agent bogus"), "`agent bogus`");
  EXPECT_EQ(fenno::quoteBackquoted("tab\there"), "`tab\there`");
  // Backquotes have no escapes, so text that cannot stand raw between them falls back to the
  // double-quoted form: a backquote, a newline, invalid UTF-8 or a byte order mark. A tab may
  // stay.
  EXPECT_EQ(fenno::quoteBackquoted("a`b"), R"("a`b")");
  EXPECT_EQ(fenno::quoteBackquoted("a\nb"), R"("a\nb")");
  EXPECT_EQ(fenno::quoteBackquoted("\xff"), R"("\xff")");
  EXPECT_EQ(fenno::quoteBackquoted("\xef\xbb\xbf"), R"("\ufeff")");
}

}  // namespace
