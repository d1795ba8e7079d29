#pragma once

// Shell completion scripts generated from a command tree. Each script holds
// the whole tree (subcommands with aliases, every command's flags with the
// inherited ones) and needs no call back into the program.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace cli {

// One command of the tree, as the scripts see it; ids are depth-first
// positions (the root is 0).
struct CompletionNode {
  int id = 0;
  std::string path;
  std::vector<std::pair<std::string, int>> words;  // name or alias -> child id
  std::vector<const Command*> offered;             // children offered by name
  std::vector<Flag> flags;                         // all accepted flags, help included
};
std::vector<CompletionNode> completionNodes(const Command& root);

std::string bashCompletion(const Command& root);
std::string zshCompletion(const Command& root, bool descriptions);
std::string fishCompletion(const Command& root, bool descriptions);

// Shell identifier made from the program's name ("my-tool" -> "my_tool").
std::string shellIdentifier(const std::string& name);
// Single-quoted words: POSIX shells ('\'' for a quote) and fish (\' and \\).
std::string shQuote(const std::string& s);
std::string fishQuote(const std::string& s);
// A description on one line: line breaks and tabs become spaces.
std::string oneLine(const std::string& s);
// The script template with each "@KEY@" replaced by its value.
std::string fillTemplate(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace cli

namespace cli {

// Shell functions that bash and zsh scripts share, named with `prefix`
// ("__fenno"): <prefix>_child NODE WORD sets `var` to the id of the
// subcommand WORD names (empty if none); <prefix>_takes_value NODE NAME
// succeeds when flag --NAME takes the next word as its value.
std::string shChildFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                            const std::string& var);
std::string shTakesValueFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix);
// <prefix>_values NODE NAME sets the array `var` to the values of flag --NAME
// (empty when it has no fixed set).
std::string shValuesFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                             const std::string& var);
// The id of the root's `help` command, whose arguments are command names;
// -1 when there is none.
int helpNodeId(const std::vector<CompletionNode>& nodes);

}  // namespace cli
