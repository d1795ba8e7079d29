#pragma once

// Walks the command tree along the leading words of a command line and
// parses the flags of the command it reaches, with pflag's rules and error
// texts.

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace cli {

class Parser {
 public:
  struct Walk {
    Command* command;               // the deepest command reached
    std::vector<std::string> rest;  // the words left once its path is removed
    fenno::Error err;               // `unknown command "x" for "path"` under a group
  };
  // Leading non-flag words select subcommands by name or alias; flags may
  // stand between them, and the value word of a known non-bool flag is
  // skipped. A word that names no subcommand of a group is an error.
  static Walk walk(Command& root, const std::vector<std::string>& args);

  struct Parsed {
    std::vector<std::string> positional;
    bool help = false;  // -h / --help given (and not set false)
  };
  // Parses the flags `command` accepts (its own, inherited and help),
  // interspersed with positional arguments, up to "--".
  static fenno::Result<Parsed> parseFlags(Command& command, const std::vector<std::string>& args);

  // The flags `command` accepts, without help: local, own persistent, then
  // the ancestors' persistent ones, nearest first; a name shadows farther
  // ones.
  static std::vector<Flag*> acceptedFlags(Command& command);
};

}  // namespace cli
