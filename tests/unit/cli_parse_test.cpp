/*
 * Checks how a command line becomes a command, its flag values and its arguments, and what is
 * reported when that fails. Most cases are table rows: runCases runs each on its own FakeTool,
 * whose handler records the command path and arguments, and then compares either those records or
 * the error message. The tests for unknown commands and handler errors compare the whole of stderr
 * instead. The last two tests work below that level, on flag definitions and on parseGoInt.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/values.h"
#include "unit/cli_fixture.h"

namespace fenno::test {
namespace {

using Args = std::vector<std::string>;

struct RunCase {
  const char* name;
  Args argv;
  std::string ran;  // command path that ran; empty: the run must fail
  std::string err;  // the error message when it fails
  // Optional; called after a successful run to look at the values the flags and the handler left
  // in the tool.
  std::function<void(const FakeTool&)> check = nullptr;
};

// Each case runs on a fresh tree; a failure must be reported against the
// command named by `ran` or, when failing, by the usage in the output.
void runCases(const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags write into the tool's members and `ran` keeps its value, so sharing one tool would let
    // a case see the results of the one before.
    FakeTool tool;
    auto r = tool.run(c.argv);
    // An empty err, not a filled ran, selects the success branch. `repo -- list` has both empty:
    // it must exit with 0 and run no handler.
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(tool.ran, c.ran);
      if (c.check) c.check(tool);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(tool.ran, "") << "no handler may run";
      // The usage text stands between the two copies of the message, so the first line and the end
      // of the output are compared separately.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.err);
      EXPECT_TRUE(r.err.size() >= c.err.size() + 2 && r.err.ends_with("\n" + c.err + "\n")) << r.err;
    }
  }
}

TEST(CliParse, FlagKindsAndForms) {
  // A flag that needs a value takes the next word even if it starts with a dash, as --big does
  // with the smallest int64. Grouped letters are handled from left to right: in -hx the h is
  // accepted first, so the error names the remaining "-x", while -xyz fails on its first letter
  // and is quoted whole.
  runCases({
      {"defaults",
       {"greet", "ada"},
       "tool greet",
       "",
       [](const FakeTool& t) {
         EXPECT_EQ(t.args, Args{"ada"});
         // FakeTool starts with times at 0 and greeting empty, so 1 and "hello" must come from the
         // defaults given when the flags were defined.
         EXPECT_EQ(t.times, 1);
         EXPECT_EQ(t.greeting, "hello");
         EXPECT_FALSE(t.shout);
         EXPECT_FALSE(t.timesChanged);
         EXPECT_TRUE(t.tags.empty());
       }},
      {"interspersed, value as next word, bare bool",
       {"greet", "--times", "3", "ada", "--shout"},
       "tool greet",
       "",
       [](const FakeTool& t) {
         EXPECT_EQ(t.args, Args{"ada"});
         EXPECT_EQ(t.times, 3);
         EXPECT_TRUE(t.shout);
         EXPECT_TRUE(t.timesChanged);
       }},
      {"a leaf's flag before its name",
       {"--times=2", "greet", "ada"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.times, 2); }},
      {"equals forms",
       {"greet", "--times=0x10", "--greeting=a=b", "--shout=false", "ada"},
       "tool greet",
       "",
       [](const FakeTool& t) {
         // An integer value may carry a base prefix: 0x10 is 16.
         EXPECT_EQ(t.times, 16);
         // The word is split at its first "=", so the value keeps the second one.
         EXPECT_EQ(t.greeting, "a=b");
         EXPECT_FALSE(t.shout);
       }},
      {"bool words",
       {"greet", "ada", "--shout=T"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_TRUE(t.shout); }},
      {"an explicit changed default",
       {"greet", "ada", "--times=1"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_TRUE(t.timesChanged); }},
      {"repeated stringArray keeps commas",
       {"greet", "--tag", "a,b", "ada", "--tag=c"},
       "tool greet",
       "",
       [](const FakeTool& t) {
         // The extra parentheses keep the comma inside Args{...} from splitting the macro's
         // arguments.
         EXPECT_EQ(t.tags, (Args{"a,b", "c"}));
       }},
      {"a value that looks like a flag",
       {"greet", "ada", "--big", "-9223372036854775808"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.big, INT64_MIN); }},
      {"empty string value",
       {"greet", "ada", "--greeting="},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.greeting, ""); }},
      {"-- ends the flags",
       {"greet", "--", "--times"},
       "tool greet",
       "",
       [](const FakeTool& t) {
         // After "--" the word is an argument although it names a real flag, and it satisfies
         // greet's rule of exactly one.
         EXPECT_EQ(t.args, Args{"--times"});
         EXPECT_EQ(t.times, 1);
       }},
      {"a lone dash is an argument",
       {"greet", "-"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.args, Args{"-"}); }},
      {"help=false runs", {"greet", "ada", "--help=false"}, "tool greet", ""},
      {"unknown flag", {"greet", "ada", "--nope"}, "", "unknown flag: --nope"},
      {"unknown flag with value", {"greet", "ada", "--nope=1"}, "", "unknown flag: --nope"},
      {"one-letter flag", {"greet", "ada", "-x"}, "", "unknown shorthand flag: 'x' in -x"},
      {"grouped letters", {"greet", "ada", "-xyz"}, "", "unknown shorthand flag: 'x' in -xyz"},
      {"help letter then unknown", {"greet", "ada", "-hx"}, "", "unknown shorthand flag: 'x' in -x"},
      {"missing value", {"greet", "ada", "--times"}, "", "flag needs an argument: --times"},
      {"bad syntax", {"greet", "ada", "---x"}, "", "bad flag syntax: ---x"},
      {"bad int",
       {"greet", "ada", "--times", "abc"},
       "",
       R"(invalid argument "abc" for "--times" flag: expected an integer)"},
      {"empty int",
       {"greet", "ada", "--times="},
       "",
       R"(invalid argument "" for "--times" flag: expected an integer)"},
      {"int out of range",
       {"greet", "ada", "--times", "3000000000"},
       "",
       R"(invalid argument "3000000000" for "--times" flag: expected an integer from -2147483648 to 2147483647)"},
      {"int64 out of range",
       {"greet", "ada", "--big=9223372036854775808"},
       "",
       R"(invalid argument "9223372036854775808" for "--big" flag: expected an integer from -9223372036854775808 to 9223372036854775807)"},
      {"bad bool",
       {"greet", "ada", "--shout=x"},
       "",
       R"(invalid argument "x" for "--shout" flag: expected true or false)"},
      {"bad help value",
       {"greet", "ada", "--help=maybe"},
       "",
       R"(invalid argument "maybe" for "-h, --help" flag: expected true or false)"},
      {"value quoted Go-style",
       {"greet", "ada", "--times=\"1\n"},
       "",
       R"(invalid argument "\"1\n" for "--times" flag: expected an integer)"},
  });
}

TEST(CliParse, ArgumentRules) {
  // The "none" rule names the first surplus word as an unknown command instead of giving a count.
  // `list` has no rule set and accepts extra words.
  runCases({
      {"exactly one, none given", {"greet"}, "", "accepts 1 arg(s), received 0"},
      {"exactly one, two given", {"greet", "a", "b"}, "", "accepts 1 arg(s), received 2"},
      {"one or two, none",
       {"mail", "--title=t", "--body=b"},
       "",
       "accepts between 1 and 2 arg(s), received 0"},
      {"one or two, three",
       {"mail", "--title=t", "--body=b", "a", "b", "c"},
       "",
       "accepts between 1 and 2 arg(s), received 3"},
      {"one or two, two", {"mail", "--title=t", "--body=b", "a", "b"}, "tool mail", ""},
      {"none rule", {"repos", "extra", "more"}, "", R"(unknown command "extra" for "tool repos")"},
      {"none rule after --", {"repos", "--", "x"}, "", R"(unknown command "x" for "tool repos")"},
      {"none rule, none given", {"repos"}, "tool repos", ""},
      {"free rule keeps words",
       {"repo", "list", "a", "b"},
       "tool repo list",
       "",
       [](const FakeTool& t) {
         EXPECT_EQ(t.args, (Args{"a", "b"}));
       }},
  });
}

TEST(CliParse, RequiredFlagsAndCheckOrder) {
  // Flags are parsed first, then arguments are counted, then required flags are checked. `mail`
  // alone breaks the last two rules and reports the count, while `mail s` gets past it and names
  // the missing flags. `--title=` counts as set although its value is empty.
  runCases({
      {"both missing, in name order", {"mail", "s"}, "", R"(required flag(s) "body", "title" not set)"},
      {"one missing", {"mail", "s", "--title", "x"}, "", R"(required flag(s) "body" not set)"},
      {"given empty counts", {"mail", "s", "--title=", "--body="}, "tool mail", ""},
      {"flag errors come first", {"mail", "--nope"}, "", "unknown flag: --nope"},
      {"argument rule before required flags", {"mail"}, "", "accepts between 1 and 2 arg(s), received 0"},
  });
  // Help wins over the argument rule and required flags.
  FakeTool tool;
  auto r = tool.run({"mail", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tool.at({"mail"}).helpText());
  EXPECT_EQ(tool.ran, "");
}

TEST(CliParse, WalkingAliasesAndUnknownCommands) {
  runCases({
      {"alias of a leaf", {"repo", "ls"}, "tool repo list", ""},
      {"alias of a group",
       {"r", "ls", "--state", "closed"},
       "tool repo list",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.state, "closed"); }},
      {"inherited flag value skipped while walking",
       {"repo", "--server", "list", "show", "7"},
       "tool repo show",
       "",
       [](const FakeTool& t) {
         // The search for subcommands has to know that --server takes a value. Otherwise "list"
         // would be chosen as the command, with "show" and "7" as its arguments.
         EXPECT_EQ(t.server, "list");
         EXPECT_EQ(t.args, Args{"7"});
       }},
      {"root persistent flag before the words",
       {"--config", "repo", "repo", "list"},
       "tool repo list",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.config, "repo"); }},
      {"bool flags take no value word",
       {"greet", "--shout", "ada"},
       "tool greet",
       "",
       [](const FakeTool& t) { EXPECT_EQ(t.args, Args{"ada"}); }},
      {"unknown flag reported at the deepest command",
       {"--nope", "repo", "list"},
       "",
       "unknown flag: --nope"},
      {"leaf takes unknown words as arguments", {"repo", "list", "bogus"}, "tool repo list", ""},
      {"-- stops the walk", {"repo", "--", "list"}, "", ""},
  });
  struct Unknown {
    Args argv;
    std::string msg;
    // Path below the root of the command whose usage is printed; an empty path means the root,
    // where at() starts.
    Args usageOf;
  };
  // The first word that matches no child is reported against the command reached so far, so `repo
  // bogus list` stops at repo although list exists. The unknown command is reported ahead of
  // --nope, and the alias r appears as "tool repo".
  for (const Unknown& u : std::vector<Unknown>{
           {{"bogus"}, R"(unknown command "bogus" for "tool")", {}},
           {{"bogus", "--nope"}, R"(unknown command "bogus" for "tool")", {}},
           {{"repo", "bogus", "list"}, R"(unknown command "bogus" for "tool repo")", {"repo"}},
           {{"r", "--server=x", "b\tad"}, R"(unknown command "b\tad" for "tool repo")", {"repo"}},
       }) {
    FakeTool tool;
    auto r = tool.run(u.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, errorOutput(u.msg, tool.at(u.usageOf)));
  }
}

TEST(CliParse, GroupsAloneAndHandlerErrors) {
  {
    FakeTool tool;
    auto r = tool.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tool.root.helpText());
  }
  {
    FakeTool tool;
    // repo has no handler of its own. Words after "--" neither select a subcommand nor count as
    // unknown ones, so its help is printed as if it had been given alone.
    auto r = tool.run({"repo", "--server", "x", "--", "words", "after"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tool.at({"repo"}).helpText());
    EXPECT_EQ(r.err, "");
  }
  {
    FakeTool tool;
    // wrapError puts its text in front of the inner message, and the joined message is what both
    // copies on stderr show.
    tool.failWith = fenno::wrapError("fetching comments: ", fenno::makeError("HTTP 500"));
    auto r = tool.run({"repo", "show", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errorOutput("fetching comments: HTTP 500", tool.at({"repo", "show"})));
  }
  {
    FakeTool tool;
    // An exception from a handler must not escape the run: it ends as an ordinary failure with
    // status 1 and the exception's text as the message.
    tool.throwInHandler = true;
    auto r = tool.run({"repos"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errorOutput("handler threw", tool.at({"repos"})));
  }
}

// These mistakes lie in the code that builds the tree, so they throw at definition time instead of
// turning into an error message for whoever runs the command.
TEST(CliParse, DefinitionMistakesThrow) {
  cli::Command c("x", "");
  std::string s;
  bool b;
  c.flagString("name", &s, "", "");
  EXPECT_THROW(c.flagString("name", &s, "", ""), std::logic_error);
  // Local and persistent flags of a command share one set of names.
  EXPECT_THROW(c.persistentBool("name", &b, false, ""), std::logic_error);
  EXPECT_THROW(c.flagBool("help", &b, false, ""), std::logic_error);
  // "=" separates name and value in --name=value, so a name containing it could not be told from
  // its value.
  EXPECT_THROW(c.flagString("a=b", &s, "", ""), std::logic_error);
  EXPECT_THROW(c.markRequired("nope"), std::logic_error);
}

// Unlike scanInteger, parseGoInt needs the whole text to be a number: "12abc" and "08" fail here,
// where the scan gives 12 and 0. An underscore has to stand between digits or between a base
// prefix and a digit, so "0x_1F" passes and "_1" does not.
TEST(CliParse, GoIntegerSyntax) {
  struct Case {
    const char* in;
    // Width of the signed result: 2147483648 is one past the 32-bit maximum and fails with 32,
    // though it would fit in 64.
    int bits;
    int64_t want;
    const char* err;  // null: ok
  };
  const Case cases[] = {
      {"42", 64, 42, nullptr},
      {"+7", 64, 7, nullptr},
      {"-0b101", 64, -5, nullptr},
      {"0x1F", 64, 31, nullptr},
      {"0X1f", 64, 31, nullptr},
      {"0o17", 64, 15, nullptr},
      {"017", 64, 15, nullptr},
      {"0", 64, 0, nullptr},
      {"1_000", 64, 1000, nullptr},
      {"0x_1F", 64, 31, nullptr},
      {"-2147483648", 32, INT32_MIN, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"", 64, 0, "expected an integer"},
      {"+", 64, 0, "expected an integer"},
      {"0x", 64, 0, "expected an integer"},
      {"08", 64, 0, "expected an integer"},
      {"1_", 64, 0, "expected an integer"},
      {"_1", 64, 0, "expected an integer"},
      {"1__0", 64, 0, "expected an integer"},
      {"12abc", 64, 0, "expected an integer"},
      {" 1", 64, 0, "expected an integer"},
      {"2147483648", 32, 0, "expected an integer from -2147483648 to 2147483647"},
      {"-9223372036854775809", 64, 0, "expected an integer from -9223372036854775808 to 9223372036854775807"},
      // Overflow is noticed before the bad digit, as in Go.
      {"99999999999999999999x", 64, 0,
       "expected an integer from -9223372036854775808 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    auto got = cli::parseGoInt(c.in, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace fenno::test
