/*
 * Runs one command line against a command tree and turns the outcome into an exit status, 0 or 1.
 * execute adds the built-in commands, lets the parser find the command and set its flags, answers
 * version and help requests, checks arguments and required flags, and only then calls the
 * command's handler. A failure on that path is printed with the usage text of the command that was
 * reached. Output goes through the caller's streams, or straight to the standard descriptors where
 * none are given.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/text.h"
#include "cli/builtins.h"
#include "cli/command.h"
#include "cli/manpage.h"
#include "cli/parser.h"

namespace cli {

namespace {

// Unbuffered: each piece goes out in write(2) calls, in order with whatever
// else the process writes to the descriptor.
void writeAllTo(int fd, std::string_view text) {
  // write may take only part of the text. If 4 of 10 bytes go out, the next turn starts at the
  // fifth; a call interrupted by a signal is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

fenno::Error checkArgs(const Command& command, const std::vector<std::string>& args) {
  const ArgRule& rule = command.args;
  int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgRule::Kind::Free:
      return {};
    // A command that takes no arguments reports the first stray word as an unknown command.
    case ArgRule::Kind::None:
      if (n == 0) return {};
      return fenno::makeError("unknown command " + fenno::quote(args[0]) + " for " +
                              fenno::quote(command.commandPath()));
    case ArgRule::Kind::Range:
      // Both ends are inclusive. With min = max = 1 and two words the text is "accepts 1 arg(s),
      // received 2".
      if (n >= rule.min && n <= rule.max) return {};
      if (rule.min == rule.max) {
        return fenno::makeError("accepts " + std::to_string(rule.min) + " arg(s), received " +
                                std::to_string(n));
      }
      return fenno::makeError("accepts between " + std::to_string(rule.min) + " and " +
                              std::to_string(rule.max) + " arg(s), received " + std::to_string(n));
  }
  return {};
}

fenno::Error checkRequired(Command& command) {
  std::vector<Flag*> flags = Parser::acceptedFlags(command);
  // Sorted by name so that the message does not depend on the order in which flags were declared.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string missing;
  for (const Flag* f : flags) {
    // What counts is that the flag was set, not its value, so a default does not satisfy
    // `required`.
    if (!f->required || f->changed) continue;
    missing += (missing.empty() ? "\"" : ", \"") + f->name + "\"";
  }
  if (missing.empty()) return {};
  return fenno::makeError("required flag(s) " + missing + " not set");
}

}  // namespace

int execute(Command& root, const std::vector<std::string>& args, const Streams& given) {
  Streams streams = given;
  if (!streams.out) streams.out = [](std::string_view s) { writeAllTo(STDOUT_FILENO, s); };
  if (!streams.err) streams.err = [](std::string_view s) { writeAllTo(STDERR_FILENO, s); };
  // Has to run before the walk, which can only find commands that are already in the tree.
  addBuiltinCommands(root);

  auto fail = [&](const Command& command, const fenno::Error& err) {
    streams.err("Error: " + err.message() + "\n" + command.usageText() + "\n");
    streams.err(err.message() + "\n");
    return 1;
  };

  // Handled ahead of the walk, so this word needs no command in the tree and appears in no help
  // text.
  if (args.size() == 2 && args[0] == "__man") {
    if (fenno::Error err = writeManPages(root, args[1])) {
      streams.err("Error: " + err.message() + "\n");
      return 1;
    }
    return 0;
  }

  Parser::Walk walk = Parser::walk(root, args);
  Command& command = *walk.command;
  if (walk.err) return fail(command, walk.err);
  auto parsed = Parser::parseFlags(command, walk.rest);
  if (!parsed.ok()) return fail(command, parsed.error());
  // Only when the root itself was reached, and help wins when both are asked for.
  if (&command == &root && versionRequested(root) && !parsed->help) {
    streams.out(versionLine(root));
    return 0;
  }
  // Comes before the argument and required-flag checks, so `--help` works on an otherwise
  // incomplete command line.
  if (parsed->help || !command.run) {
    streams.out(command.helpText());
    return 0;
  }
  if (fenno::Error err = checkArgs(command, parsed->positional)) return fail(command, err);
  if (fenno::Error err = checkRequired(command)) return fail(command, err);

  // The invocation points at the local `streams`, so a handler must not keep that pointer after it
  // returns.
  Invocation inv{command, std::move(parsed->positional), &streams};
  fenno::Error err;
  try {
    err = command.run(inv);
  } catch (const std::exception& e) {
    // A handler that throws fails like one that returns the error.
    err = fenno::makeError(e.what());
  }
  if (err) return fail(command, err);
  return 0;
}

}  // namespace cli
