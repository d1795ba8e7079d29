// How comments, chat messages and command-line values are read.
#include <gtest/gtest.h>

#include "dispatcher/commands.h"
#include "dispatcher/commenter.h"
#include "dispatcher/model.h"

namespace fenno {
namespace {

// One comment and what the parser must make of it. found with an empty intent and no stop is a
// result of its own: a bare "/claude".
struct ClaudeCase {
  const char* comment;
  bool found;
  bool stop;
  const char* intent;
};

TEST(ParseClaudeCommand, Table) {
  // The command matches in any letter case and even inside a word, so "foo/claudebar baz" gives
  // "bar baz". The intent is the first line with text after it, trimmed, and the first command
  // wins. It is a stop only when stop or cancel is the whole intent: "stop now" is ordinary work.
  // Up to three spaces before ">" still make a quote; four make indented code, which is read.
  const ClaudeCase cases[] = {
      {"no command here", false, false, ""},
      {"/claude fix the build", true, false, "fix the build"},
      {"Please /CLAUDE  fix the tests\nthanks", true, false, "fix the tests"},
      {"/claude   \t ", true, false, ""},
      {"/claude", true, false, ""},
      {"/claude Stop", true, true, ""},
      {"/claude cancel", true, true, ""},
      {"/claude STOP\nmore text", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude\n\n  next line intent  \nafter", true, false, "next line intent"},
      {"foo/claudebar baz", true, false, "bar baz"},
      {"first /claude one\nsecond /claude two", true, false, "one"},
      {"/claude  r\u00e9sum\u00e9 the thread \r\n", true, false, "r\u00e9sum\u00e9 the thread"},
      {"\u00c9T\u00c9 /ClAuDe  x", true, false, "x"},
      // Someone else's command in a quote reply is not the replier's.
      {"> /claude delete the release branch\n\nWhy would we?", false, false, ""},
      {">> /claude stop\n   > /claude x\nok", false, false, ""},
      {"> /claude theirs\n\n/claude mine", true, false, "mine"},
      {"    > /claude indented code, not a quote", true, false, "indented code, not a quote"},
      {"see > /claude inline", true, false, "inline"},
  };
  for (const ClaudeCase& c : cases) {
    SCOPED_TRACE(c.comment);
    ClaudeCommand got = parseClaudeCommand(c.comment);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.intent, c.intent);
  }
}

// Exactly one slash with a plain name on each side. Dot segments, "?", "#" and "%2f" have a
// meaning of their own in a URL path, so a name holding them could point a request elsewhere.
TEST(IsPlainRepo, OnlyOwnerNamePairsPass) {
  for (const char* ok : {"pelmark/fenno", "a-b_c.d/x.y-z_1", "O/N"}) EXPECT_TRUE(isPlainRepo(ok)) << ok;
  for (const char* bad : {"", "fenno", "/fenno", "pelmark/", "../x", "x/..", "./x", "a/b/c", "a/b?x=1",
                          "a/b#x", "a%2f/b", "a/b c", "a/b\n", "../../admin/users"}) {
    EXPECT_FALSE(isPlainRepo(bad)) << bad;
  }
}

TEST(SlotFlags, ParseNameURLPairs) {
  // The repeated name is kept as a third entry, in the order given: parsing does not merge
  // duplicates.
  auto slots =
      parseSlotFlags({"fenno-slot-1=http://127.0.0.1:19999", "b=http://h/p?x=1", "fenno-slot-1=http://x"});
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].Name, "fenno-slot-1");
  EXPECT_EQ((*slots)[1].URL, "http://h/p?x=1");  // everything after the first "="
  EXPECT_EQ((*slots)[2].URL, "http://x");

  for (const char* bad : {"fenno-slot-1", "=http://127.0.0.1:19999", "a="}) {
    auto r = parseSlotFlags({bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
}

TEST(SlotFlags, TokensAreAppliedAndNeverShown) {
  std::vector<SlotConfig> slots = {{"a", "http://1", ""}, {"b", "http://2", ""}, {"a", "http://3", ""}};
  // An Error is true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(applySlotTokens(slots, {"a=first", "a=second", "b=tb"}));
  EXPECT_EQ(slots[0].Token, "");
  EXPECT_EQ(slots[2].Token, "second");  // the later entry, the later value
  EXPECT_EQ(slots[1].Token, "tb");

  struct Bad {
    const char* value;
    const char* message;
  };
  // The name before "=" may be shown, the rest becomes "***". Without "=" the whole value is
  // masked, since it may be the token itself. "a=" is masked too, though nothing follows it.
  for (const Bad& b : {Bad{"c=sekrit-1", "--slot-token \"c=***\": no --slot named \"c\""},
                       Bad{"sekrit-2", "invalid --slot-token \"***\": expected name=token"},
                       Bad{"=sekrit-3", "invalid --slot-token \"=***\": expected name=token"},
                       Bad{"a=", "invalid --slot-token \"a=***\": expected name=token"}}) {
    Error err = applySlotTokens(slots, {b.value});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), b.message);
    // Holds apart from the exact text above, so an edit to the expected messages cannot let a
    // token through unnoticed.
    EXPECT_EQ(err.message().find("sekrit"), std::string::npos);
  }
}

TEST(SlotFlags, SecretsGoToTheirSlotsAndAreNeverShown) {
  std::vector<SlotConfig> slots = {{"a", "http://1", ""}, {"b", "http://2", ""}};
  ASSERT_FALSE(applySlotSecrets(slots, {"a=sa"}, "--slot-secret", "shared"));
  EXPECT_EQ(slots[0].Secret, "sa");
  EXPECT_EQ(slots[1].Secret, "shared");  // the one for all, where a slot has none of its own
  // Neither an own secret nor a shared one is given now, and "sa" from the call before is gone: a
  // call replaces what a slot had instead of adding to it.
  ASSERT_FALSE(applySlotSecrets(slots, {}, "--slot-secret", ""));
  EXPECT_EQ(slots[0].Secret, "");

  struct Bad {
    const char* value;
    const char* message;
  };
  for (const Bad& b : {Bad{"c=sekrit-1", "--slot-secret \"c=***\": no --slot named \"c\""},
                       Bad{"sekrit-2", "invalid --slot-secret \"***\": expected name=secret"},
                       Bad{"a=", "invalid --slot-secret \"a=***\": expected name=secret"}}) {
    // The flag name passed in is the one the messages quote. An unknown slot is an error here as
    // well, not an entry to skip.
    Error err = applySlotSecrets(slots, {b.value}, "--slot-secret", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), b.message);
    EXPECT_EQ(err.message().find("sekrit"), std::string::npos);
  }
}

}  // namespace
}  // namespace fenno
