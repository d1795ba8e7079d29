/*
 * Generates completion scripts from a command tree and runs them in real shells to compare what
 * they offer. A test takes the script text, from the tool's completion command or straight from
 * the generator, appends lines that imitate a completion request, and hands the result to
 * runShell, which executes it in a temporary directory and returns exit status and output. Bash is
 * required, while the zsh and fish parts are skipped when haveShell doesn't find the program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/builtins.h"
#include "cli/completion.h"
#include "unit/cli_fixture.h"

namespace fenno::test {
namespace {

struct ShellRun {
  // Stays -1 when the directory or the pipe can't be made, and is set to -1 when the shell doesn't
  // exit normally, so a caller expecting 0 fails.
  int status = -1;
  std::string out;
};

bool haveShell(const std::string& shell) {
  return std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `script` with `shell` in a scratch HOME; stdout and stderr together.
ShellRun runShell(const std::string& shell, const std::string& script) {
  char dir[] = "/tmp/fenno-completion-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string path = std::string(dir) + "/script";
  std::ofstream(path) << script;
  ShellRun r;
  // HOME points at the scratch directory, which keeps settings in the user's real home out of the
  // result.
  std::string cmd = "cd " + std::string(dir) + " && HOME=" + dir + " " + shell + " " + path + " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return r;
}

std::string script(FakeTool& tool, const std::vector<std::string>& argv) {
  auto r = tool.run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CliCompletion, BashCompletesCommandsAliasesAndFlags) {
  FakeTool tool;
  std::string bash = script(tool, {"completion", "bash"});
  // comp fills the variables bash sets before it calls a completion function; COMP_CWORD is the
  // index of the last word, the one being completed. Bash can split a line at "=" and pass it as a
  // word of its own, which is why `--state = ''` and `--state =` are tried beside `--state ''`.
  const std::string driver = bash + R"(
comp() {
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _tool
    echo "${COMPREPLY[*]}"
}
comp tool ''
comp tool re
comp tool r --server x ''
comp tool repo ls --
comp tool repo list --state ''
comp tool repo list --state = ''
comp tool repo list --state =
comp tool r ls --state c
comp tool repo list --limit ''
comp tool repo --config = c ''
comp tool bogus ''
comp tool -- ''
comp tool completion z
comp tool help ''
comp tool help r ''
comp tool help repo list ''
comp tool help --
)";
  ShellRun r = runShell("bash", driver);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "completion greet help mail repo repos\n"
            "repo repos\n"
            "list show\n"
            "--config --help --limit --server --state\n"
            "open closed all\n"  // a flag's fixed values
            "open closed all\n"
            "open closed all\n"
            "closed\n"
            "\n"  // a value without a fixed set: the default completion
            "list show\n"
            "\n"  // a word that names nothing stops the walk
            "\n"
            "zsh\n"
            "completion greet help mail repo repos\n"  // help takes command names
            "list show\n"
            "\n"
            "--help\n");

  // The script registers itself for the program's name, falling back to file names.
  r = runShell("bash", bash + "complete -p tool\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "complete -o default -F _tool tool\n");
}

TEST(CliCompletion, ZshAndFishWalkTheSameTree) {
  FakeTool tool;
  if (haveShell("zsh")) {
    std::string zsh = script(tool, {"completion", "zsh"});
    // Stand-ins for the completion system's functions show what is offered.
    ShellRun r = runShell("zsh",
                          "compdef() { :; }\n_describe() { print -r -- \"${(j:|:)${(@P)4}}\"; }\n"
                          "_files() { print files; }\ncompset() { :; }\n" +
                              zsh + R"(
comp() { words=("$@"); CURRENT=${#words}; _tool; }
comp tool r ''
comp tool r ls --s
comp tool repo list --state ''
comp tool repo list --state=
comp tool repo list --limit ''
comp tool help r ''
)");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "list:List repositories|show:Show one repository\n"
              "--config:config file|--help:help for list|-h:help for list|--limit:maximum rows|"
              "--server:server URL|--state:state filter\n"
              "open|closed|all\n"
              "open|closed|all\n"
              "files\n"
              "list:List repositories|show:Show one repository\n")
        << r.out;
  }
  if (haveShell("fish")) {
    // fish puts a tab and the description after a candidate; without descriptions, the joined
    // lines below hold bare names.
    std::string fish = script(tool, {"completion", "fish", "--no-descriptions"});
    ShellRun r = runShell("fish", fish + R"(
for line in 'tool r ' 'tool r ls --s' 'tool completion ' 'tool r ls --state ' 'tool r ls --state=c' \
        'tool help ' 'tool help repo '
    echo (complete -C"$line" | string join ' ')
end
)");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "list show\n--server --state\nbash fish zsh\nall closed open\n--state=closed\n"
              "completion greet help mail repo repos\nlist show\n");
  }
}

TEST(CliCompletion, ScriptsStayValidWithAwkwardText) {
  cli::Command root("my-tool", "");
  // Copied into a script without quoting, this text would end a string early, expand $HOME or run
  // `date`, and its newline would split a line.
  cli::Command& sub = root.add("it's", "Don't panic: $HOME `date` \\ \"quoted\"\nsecond line");
  std::string s;
  sub.flagString("na'me", &s, "", "the $name: 'x'");
  sub.run = [](cli::Invocation&) { return fenno::Error(); };
  // This tree is passed straight to the generators instead of being run, so the builtin commands
  // are added by hand.
  cli::addBuiltinCommands(root);

  ShellRun r = runShell("bash", cli::bashCompletion(root) + R"(
COMP_WORDS=(my-tool "it's" --n); COMP_CWORD=2; _my_tool; echo "${COMPREPLY[*]}"
COMP_WORDS=(my-tool it); COMP_CWORD=1; _my_tool; echo "${COMPREPLY[*]}"
)");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "--na'me\nit's\n");
  if (haveShell("zsh")) {
    // compdef belongs to zsh's completion system, which a plain script hasn't loaded, so a stub
    // replaces it. This part checks that the script loads without an error.
    r = runShell("zsh", "compdef() { :; }\n" + cli::zshCompletion(root, true));
    EXPECT_EQ(r.status, 0) << r.out;
  }
  if (haveShell("fish")) {
    // The split keeps the text before the tab, so a description can't affect the comparison.
    r = runShell("fish",
                 cli::fishCompletion(root, true) + "complete -C'my-tool it' | string split -f1 \\t\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "it's\n");
  }
}

}  // namespace
}  // namespace fenno::test
