/*
 * Builds the fish completion script: two lookup functions keyed by node id, a fixed block of
 * walking functions, then one `complete` line per offered subcommand and flag of each node. Each
 * of those lines carries a condition that calls back into the walking functions, so fish shows it
 * only when the typed words lead to its node. The walk in turn relies on the two lookups to follow
 * subcommands and to step over flag values.
 */
#include <fmt/format.h>

#include "cli/completion.h"

namespace cli {

namespace {

// The walk over the words before the cursor: "<node>:<stopped>", where
// stopped means a word named no subcommand; nothing after "--". After the
// help command the walk goes on from the top and the state is
// "help<node>:<stopped>": command names are due, no flags.
constexpr std::string_view kFishWalk = R"(function @P@_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l node 0
    set -l skip 0
    set -l stopped 0
    set -l helping ''
    for w in $words
        if test $skip -eq 1
            set skip 0
        else if test "$w" = '--'
            return 1
        else if string match -q -- '--*=*' $w
        else if string match -q -- '--*' $w
            if @P@_takes_value $node (string sub -s 3 -- $w)
                set skip 1
            end
        else if string match -q -- '-*' $w
        else if test $stopped -eq 0
            set -l next (@P@_child $node $w)
            if test -n "$next"
                set node $next
            else
                set stopped 1
            end
            if test "$node" = @HELP@
                set node 0
                set helping help
            end
        end
    end
    echo $helping$node:$stopped
end

# True at command NODE: its flags apply.
function @P@_at --argument-names node
    set -l state (@P@_state)
    or return 1
    string match -q -- "$node:*" $state
end

# True where a subcommand of NODE is due.
function @P@_at_command --argument-names node
    set -l state (@P@_state)
    or return 1
    test "$state" = "$node:0"; or test "$state" = "help$node:0"
end

complete -c @NAME@ -e
)";

}  // namespace

std::string fishCompletion(const Command& root, bool descriptions) {
  std::vector<CompletionNode> nodes = completionNodes(root);
  const std::string name = root.name();
  const std::string cmd = fishQuote(name);
  const std::string p = "__" + shellIdentifier(name);

  std::string out = fmt::format(
      "# fish completion for {0}\n#\n# Load it in the current shell with:\n#   {0} completion fish | "
      "source\n\n",
      name);

  out += fmt::format(
      "function {}_child --argument-names node word\n    set -l names\n    set -l ids\n"
      "    switch $node\n",
      p);
  for (const CompletionNode& n : nodes) {
    // A node without subcommands gets no case. Its names list stays empty, `contains` fails and
    // the function prints nothing, which the walk takes as "stopped".
    if (n.words.empty()) continue;
    std::string words, ids;
    for (const auto& [word, id] : n.words) {
      words += ' ';
      words += fishQuote(word);
      ids += fmt::format(" {}", id);
    }
    out += fmt::format("        case {}\n            set names{}\n            set ids{}\n", n.id, words, ids);
  }
  // names and ids are parallel lists, and fish counts from 1. With names `run stop` and ids `2 5`,
  // the word `stop` gives i = 2 and prints 5.
  out += "    end\n    set -l i (contains -i -- $word $names)\n    or return 1\n    echo $ids[$i]\nend\n\n";

  out += fmt::format(
      "function {}_takes_value --argument-names node flag\n    set -l names\n    switch $node\n", p);
  for (const CompletionNode& n : nodes) {
    std::string names;
    for (const Flag& f : n.flags) {
      // Bool flags never take the next word, so leaving them out makes `contains` fail for them
      // just as it does for unknown flags.
      if (f.kind == FlagKind::Bool) continue;
      names += ' ';
      names += fishQuote(f.name);
    }
    if (!names.empty()) out += fmt::format("        case {}\n            set names{}\n", n.id, names);
  }
  out += "    end\n    contains -- $flag $names\nend\n\n";
  // The block ends with `complete -e`, which erases the completions already registered for the
  // program. It has to come before the `complete` lines below or it would wipe them too.
  out += fillTemplate(kFishWalk, {{"P", p}, {"NAME", cmd}, {"HELP", std::to_string(helpNodeId(nodes))}});

  auto describe = [&](const std::string& text) {
    return descriptions && !text.empty() ? fmt::format(" -d {}", fishQuote(oneLine(text))) : std::string();
  };
  for (const CompletionNode& n : nodes) {
    out += fmt::format("\n# {}\n", n.path);
    // Aliases are understood by the walk through `words`, but only the names in `offered` are
    // suggested. -f keeps file names out where a subcommand is due.
    for (const Command* c : n.offered) {
      // -a takes an expression: quote the quoted name.
      out += fmt::format("complete -c {} -n '{}_at_command {}' -f -a {}{}\n", cmd, p, n.id,
                         fishQuote(fishQuote(c->name())), describe(c->shortHelp));
    }
    for (const Flag& f : n.flags) {
      // -r marks a flag that needs a value. File names stay available for it unless the fixed set
      // below adds -f.
      out += fmt::format("complete -c {} -n '{}_at {}'{} -l {}{}{}\n", cmd, p, n.id,
                         f.name == "help" ? " -s h" : "", fishQuote(f.name),
                         f.kind != FlagKind::Bool ? " -r" : "", describe(f.help));
      // The line already ends in a newline, so the extra options are inserted just before it.
      if (!f.values.empty()) {
        std::string words;
        for (const std::string& v : f.values) {
          if (!words.empty()) words += ' ';
          words += fishQuote(v);
        }
        // -a takes an expression: quote the quoted list.
        out.insert(out.size() - 1, " -f -a " + fishQuote(words));
      }
    }
  }
  return out;
}

}  // namespace cli
