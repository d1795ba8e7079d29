/*
 * Pins the help and error text of the command layer byte for byte. Most tests run a fresh
 * FakeTool, or a small tree of their own, and compare exit status, stdout and stderr with
 * literals; the two usage blocks below are shared because help output and error output both
 * contain them. Help goes to stdout with status 0, a failed run to stderr with status 1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/cli_fixture.h"

namespace fenno::test {
namespace {

// The back-quoted `word` in the help of --greeting becomes the name of its value in place of the
// type. Flags are in name order, a bool shows no type, and defaults that are zero, false or empty
// are left out, as for --big and --shout.
const char* const kGreetUsage = R"(Usage:
  tool greet <name> [flags]

Flags:
      --big int           a big number
      --greeting word     the word to use (default "hello")
  -h, --help              help for greet
      --shout             shout the greeting
      --tag stringArray   tags (repeatable)
      --times int         how many times (default 1)

Global Flags:
      --config string   config file
)";

// FakeTool defines neither completion nor help; running the tool adds them, and they are listed in
// name order with the others.
const char* const kRootUsage = R"(Usage:
  tool [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  greet       Greet someone
  help        Help about any command
  mail        Send mail
  repo        Work with repositories
  repos       List all repositories

Flags:
      --config string   config file
  -h, --help            help for tool

Use "tool [command] --help" for more information about a command.
)";

TEST(CliHelp, LeafWithLongHelp) {
  // Trailing white space of the long help is trimmed; -h and --help agree.
  for (const char* flag : {"--help", "-h"}) {
    FakeTool tool;
    auto r = tool.run({"greet", flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("Greet someone by name.\n\nExamples:\n  tool greet ada --times 2\n\n") +
                         kGreetUsage);
  }
}

TEST(CliHelp, GroupWithAliasesAndInheritedFlags) {
  FakeTool tool;
  auto r = tool.run({"r", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"(Work with repositories

Usage:
  tool repo [command]

Aliases:
  repo, r

Available Commands:
  list        List repositories
  show        Show one repository

Flags:
  -h, --help            help for repo
      --server string   server URL (default "https://git.example")

Global Flags:
      --config string   config file

Use "tool repo [command] --help" for more information about a command.
)");
  // A leaf two levels down inherits from both ancestors.
  r = tool.run({"repo", "ls", "-h"});
  // --server is listed under Flags for repo, which defines it, but under Global Flags for its
  // child list.
  EXPECT_EQ(r.out, R"(List repositories

Usage:
  tool repo list [flags]

Aliases:
  list, ls

Flags:
  -h, --help           help for list
      --limit int      maximum rows (default 30)
      --state string   state filter (default "open")

Global Flags:
      --config string   config file
      --server string   server URL (default "https://git.example")
)");
}

TEST(CliHelp, RootAloneAndWideNames) {
  FakeTool tool;
  auto r = tool.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Tool for tests\n\n") + kRootUsage);

  // Names longer than 11 characters widen the column for every sibling.
  cli::Command root("app", "");
  root.add("short", "S").run = [](cli::Invocation&) { return fenno::Error(); };
  root.add("a-much-longer-name", "L").run = [](cli::Invocation&) { return fenno::Error(); };
  r = runCli(root, {});
  // The longest name has 18 characters, so each description starts after 18 + 1 columns:
  // "completion" is followed by 9 spaces and "short" by 14.
  EXPECT_NE(r.out.find("\n  a-much-longer-name L\n  completion         Generate"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  short              S\n"), std::string::npos) << r.out;
  // rfind with position 0 can match nowhere but at the start, so this is a "starts with" test.
  EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << "no description, no leading blank lines";
}

TEST(CliHelp, ErrorPathBytes) {
  FakeTool tool;
  auto r = tool.run({"greet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message appears twice: with "Error: " before the usage, and bare after it.
  EXPECT_EQ(r.err, std::string("Error: accepts 1 arg(s), received 0\n") + kGreetUsage +
                       "\naccepts 1 arg(s), received 0\n");

  r = tool.run({"bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: unknown command \"bogus\" for \"tool\"\n") + kRootUsage +
                       "\nunknown command \"bogus\" for \"tool\"\n");
}

TEST(CliHelp, HelpCommand) {
  FakeTool tool;
  auto r = tool.run({"help", "r", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tool.at({"repo", "list"}).helpText());

  r = tool.run({"help"});
  // The expected text is rendered after the run, when the root already holds the commands that
  // running adds.
  EXPECT_EQ(r.out, tool.root.helpText());

  // An unknown topic is not a failure: the status is 0 and the text goes to stdout. Words are
  // shown in back-quotes, but "x`y" contains one itself and gets double quotes instead.
  r = tool.run({"help", "bogus", "x`y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Unknown help topic [`bogus` \"x`y\"]\n") + kRootUsage);

  r = tool.run({"help", "repo", "bogus"});
  EXPECT_EQ(r.out, std::string("Unknown help topic [`repo` `bogus`]\n") + kRootUsage);

  r = tool.run({"help", "--help"});
  EXPECT_EQ(r.out, R"(Help provides help for any command in the application.
Simply type tool help [path to command] for full details.

Usage:
  tool help [command] [flags]

Flags:
  -h, --help   help for help

Global Flags:
      --config string   config file
)");
}

TEST(CliHelp, BuiltinsOnlyOnceAndOnlyWithSubcommands) {
  FakeTool tool;
  (void)tool.run({});
  (void)tool.run({});
  int helps = 0;
  // Each comparison adds 0 or 1, so a total of two after two runs means the second run added no
  // duplicates.
  for (const auto& c : tool.root.children()) helps += c->name() == "help" || c->name() == "completion";
  EXPECT_EQ(helps, 2);

  cli::Command single("single", "One thing");
  bool ran = false;
  single.run = [&](cli::Invocation&) {
    ran = true;
    return fenno::Error();
  };
  auto r = runCli(single, {"help"});
  EXPECT_TRUE(ran) << "a root without subcommands takes 'help' as an argument";
  EXPECT_TRUE(single.children().empty());
}

}  // namespace
}  // namespace fenno::test
