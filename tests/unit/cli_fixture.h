#pragma once

// A small command tree for the command-layer tests: flags of every kind,
// argument rules, a required flag pair, a group with an alias and
// persistent flags, and a subcommand alias.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "support/cli_run.h"

namespace fenno::test {

struct FakeTool {
  cli::Command root{"tool", "Tool for tests"};
  std::string config;
  // greet
  bool shout = false;
  int times = 0;
  int64_t big = 0;
  std::string greeting;
  std::vector<std::string> tags;
  bool timesChanged = false;
  // mail
  std::string title, body;
  // repo
  std::string server, state;
  int limit = 0;
  // what ran: the command path and its positional arguments
  std::string ran;
  std::vector<std::string> args;
  // the error the next handler returns
  fenno::Error failWith;
  bool throwInHandler = false;

  FakeTool() {
    root.persistentString("config", &config, "", "config file");

    cli::Command& greet = root.add("greet <name>", "Greet someone");
    greet.longHelp = "Greet someone by name.\n\nExamples:\n  tool greet ada --times 2\n \n";
    greet.args = cli::ArgRule::exactly(1);
    greet.flagBool("shout", &shout, false, "shout the greeting");
    greet.flagInt("times", &times, 1, "how many times");
    greet.flagInt64("big", &big, 0, "a big number");
    greet.flagString("greeting", &greeting, "hello", "the `word` to use");
    greet.flagStringArray("tag", &tags, "tags (repeatable)");
    greet.run = record();

    cli::Command& mail = root.add("mail [to] <subject>", "Send mail");
    mail.args = cli::ArgRule::between(1, 2);
    mail.flagString("title", &title, "", "mail title");
    mail.flagString("body", &body, "", "mail body");
    mail.markRequired("title");
    mail.markRequired("body");
    mail.run = record();

    cli::Command& repos = root.add("repos", "List all repositories");
    repos.args = cli::ArgRule::none();
    repos.run = record();

    cli::Command& repo = root.add("repo", "Work with repositories");
    repo.aliases = {"r"};
    repo.persistentString("server", &server, "https://git.example", "server URL");
    cli::Command& list = repo.add("list", "List repositories");
    list.aliases = {"ls"};
    list.flagString("state", &state, "open", "state filter");
    list.flagValues("state", {"open", "closed", "all"});
    list.flagInt("limit", &limit, 30, "maximum rows");
    list.run = record();
    cli::Command& show = repo.add("show <id>", "Show one repository");
    show.args = cli::ArgRule::exactly(1);
    show.run = record();
  }

  cli::RunFunc record() {
    return [this](cli::Invocation& inv) -> fenno::Error {
      ran = inv.command.commandPath();
      args = inv.args;
      timesChanged = inv.command.changed("times");
      if (throwInHandler) throw std::runtime_error("handler threw");
      return failWith;
    };
  }

  CliRun run(const std::vector<std::string>& argv) { return runCli(root, argv); }

  // The command at a path of names below the root ("repo list").
  cli::Command& at(const std::vector<std::string>& path) {
    cli::Command* c = &root;
    for (const std::string& name : path) {
      for (const auto& child : c->children()) {
        if (child->name() == name) c = child.get();
      }
    }
    return *c;
  }
};

// "Error: <msg>\n<usage>\n<msg>\n", what a failed run writes to stderr.
inline std::string errorOutput(const std::string& msg, const cli::Command& command) {
  return "Error: " + msg + "\n" + command.usageText() + "\n" + msg + "\n";
}

}  // namespace fenno::test
