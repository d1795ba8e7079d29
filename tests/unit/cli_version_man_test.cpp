/*
 * Runs a small fake command-line tool and compares its version line and its generated man pages
 * with exact text. Each test builds a FakeTool of its own, so a version or help text set on one
 * doesn't reach the next. The page tests either call the generator on the command tree after a
 * first run, or go through the hidden __man word and read the written files back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/manpage.h"
#include "support/temp_dir.h"
#include "unit/cli_fixture.h"

namespace fenno::test {
namespace {

TEST(CliVersion, FlagAndCommandPrintTheSameLine) {
  FakeTool t;
  t.root.version = "1.2.3 (git abc1234)";
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"--version"}, {"version"}}) {
    CliRun r = t.run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tool version 1.2.3 (git abc1234)\n");
    EXPECT_EQ(r.err, "");
  }
  // --version belongs to the root only; help still wins on the root.
  EXPECT_EQ(t.run({"repos", "--version"}).status, 1);
  EXPECT_NE(t.run({"--version", "--help"}).out.find("Usage:"), std::string::npos);
}

TEST(CliVersion, NoVersionNoFlag) {
  FakeTool t;
  // The version is left unset, so --version is refused like an unknown flag.
  CliRun r = t.run({"--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown flag: --version"), std::string::npos);
}

TEST(ManPages, OnePagePerCommandFromTheHelpTexts) {
  FakeTool t;
  t.root.version = "1.2.3";
  // A dot at the start of a line and a backslash are both special in roff. The page must carry
  // them as \&. and \e, or a reader would lose text.
  t.at({"greet"}).longHelp = "Greet someone.\n.dot starts a line\nback\\slash";
  CliRun r = t.run({"--help"});  // adds the built-in commands, as a run does
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names;
  for (const cli::ManPage& p : cli::manPages(t.root)) names.push_back(p.fileName);
  // A command comes before its own subcommands, and the hidden __man word gets no page. The
  // indexes 1 and 4 used below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tool.1", "tool-greet.1", "tool-mail.1", "tool-repos.1", "tool-repo.1",
                       "tool-repo-list.1", "tool-repo-show.1", "tool-completion.1", "tool-completion-bash.1",
                       "tool-completion-fish.1", "tool-completion-zsh.1", "tool-version.1"}));

  std::string greet = cli::manPages(t.root)[1].text;
  // rfind with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(
      greet.rfind(
          ".TH TOOL-GREET 1 \"\" \"tool\" \"User Commands\"\n.SH NAME\ntool-greet \\- Greet someone\n", 0),
      0u)
      << greet;
  for (const char* part : {".SH SYNOPSIS\n.nf\n  tool greet <name> [flags]\n.fi\n",
                           ".SH DESCRIPTION\n.nf\nGreet someone.\n\\&.dot starts a line\nback\\eslash\n.fi\n",
                           "--greeting word     the word to use (default \"hello\")\n",
                           ".SH GLOBAL OPTIONS\n.nf\n      --config string   config file\n.fi\n",
                           ".SH SEE ALSO\n\\fBtool\\fR(1)\n"}) {
    EXPECT_NE(greet.find(part), std::string::npos) << part << "\n---\n" << greet;
  }
  std::string repo = cli::manPages(t.root)[4].text;
  EXPECT_NE(
      repo.find(
          ".SH COMMANDS\n.nf\n  list        List repositories\n  show        Show one repository\n.fi\n"),
      std::string::npos)
      << repo;
  // The parent comes first, then the subcommands, with a comma after all but the last.
  EXPECT_NE(repo.find("\\fBtool\\fR(1),\n\\fBtool-repo-list\\fR(1),\n\\fBtool-repo-show\\fR(1)\n"),
            std::string::npos);
}

TEST(ManPages, HiddenWordWritesThePages) {
  FakeTool t;
  fenno::test::TempDir dir;
  CliRun r = t.run({"__man", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(dir.read("tool-repo-list.1").find("tool-repo-list \\- List repositories"), std::string::npos);
  // A target directory that doesn't exist is an error.
  EXPECT_EQ(t.run({"__man", dir.path() + "/missing"}).status, 1);
}

}  // namespace
}  // namespace fenno::test
