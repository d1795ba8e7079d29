/*
 * Builds the zsh completion script, which works both sourced and autoloaded from $fpath.
 * zshCompletion writes the lookup functions keyed by node id, then the main function from a
 * template. That function follows the typed words from node to node and passes the matching list
 * to _describe, or falls back to file names. Entries for commands and flags go through
 * describeEntry, which joins a word and its description in the form _describe splits again.
 */
#include <fmt/format.h>

#include "cli/completion.h"

namespace cli {

namespace {

// The walk starts at 2 because zsh arrays count from 1 and words[1] is the program. Here
// `--name=value` stays one word, so the cursor's word is split after the loop: `--color=au` gives
// vflag `color`, and compset moves everything up to `=` out of the part being matched.
constexpr std::string_view kZshMain = R"(_@ID@() {
    local cur=${words[CURRENT]} w REPLY vflag=
    local -i i node=0 skip=0 stopped=0 helping=0
    local -a @P@_commands @P@_flags @P@_vals
    for ((i = 2; i < CURRENT; i++)); do
        w=${words[i]}
        if ((skip > 0)); then
            skip=$((skip - 1))
            continue
        fi
        case $w in
            (--) _files; return ;;
            (--*=*) ;;
            (--*)
                vflag=${w#--}
                @P@_takes_value "$node" "$vflag" && skip=1 ;;
            (-*) ;;
            (*)
                if ((stopped == 0)); then
                    @P@_child "$node" "$w"
                    if [[ -n $REPLY ]]; then node=$REPLY; else stopped=1; fi
                    # help takes command names: walk them from the top.
                    if ((node == @HELP@)); then node=0; helping=1; fi
                fi ;;
        esac
    done
    if [[ $cur == --*=* ]]; then
        skip=1
        vflag=${${cur%%=*}#--}
        compset -P '*='
    fi
    # A flag's value: its fixed set, else file names.
    if ((skip > 0)); then
        @P@_values "$node" "$vflag"
        if ((${#@P@_vals} > 0)); then
            _describe -t values 'value' @P@_vals
        else
            _files
        fi
        return
    fi
    @P@_lists "$node"
    ((helping)) && @P@_flags=('--help' '-h')
    if [[ $cur == -* ]]; then
        _describe -t options 'flag' @P@_flags
    elif ((stopped == 0 && ${#@P@_commands} > 0)); then
        _describe -t commands 'command' @P@_commands
    else
        _files
    fi
}

# Run the function when zsh autoloads this file from $fpath, not when sourced.
if [ "$funcstack[1]" = "_@ID@" ]; then
    _@ID@ "$@"
fi
)";

// An entry for _describe: "name:description", with colons in the name escaped.
std::string describeEntry(const std::string& word, const std::string& description, bool descriptions) {
  std::string out;
  // _describe splits at the first unescaped colon, so a word `a:b` must go out as `a\:b`. Colons
  // in the description need no escape, as they come after the split.
  for (char c : word) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  // Without a description the separator is left out too, and the entry is the bare word.
  if (descriptions && !description.empty()) {
    out += ':';
    out += oneLine(description);
  }
  return shQuote(out);
}

}  // namespace

std::string zshCompletion(const Command& root, bool descriptions) {
  std::vector<CompletionNode> nodes = completionNodes(root);
  const std::string name = root.name();
  const std::string id = shellIdentifier(name);
  const std::string p = "__" + id;

  // `#compdef` must be the very first line, since compinit reads it there when it scans $fpath.
  // The `compdef` call on the second line does the registration when the script is sourced.
  std::string out = fmt::format(
      "#compdef {0}\ncompdef _{1} {2}\n\n# zsh completion for {0}\n#\n"
      "# Load it in the current shell with:\n#   source <({0} completion zsh)\n\n",
      name, id, shQuote(name));
  // The child lookup answers in REPLY, which the main function declares local, so the user's own
  // REPLY is left alone.
  out += shChildFunction(nodes, p, "REPLY");
  out += "\n";
  out += shTakesValueFunction(nodes, p);
  out += "\n";
  out += shValuesFunction(nodes, p, p + "_vals");
  out += "\n";
  out += fmt::format("{}_lists() {{\n    case \"$1\" in\n", p);
  for (const CompletionNode& n : nodes) {
    std::string commands, flags;
    for (const Command* c : n.offered) {
      if (!commands.empty()) commands += ' ';
      commands += describeEntry(c->name(), c->shortHelp, descriptions);
    }
    for (const Flag& f : n.flags) {
      if (!flags.empty()) flags += ' ';
      flags += describeEntry("--" + f.name, f.help, descriptions);
      // -h gets an entry of its own with the same text, because _describe completes each entry as
      // a separate word.
      if (f.name == "help") {
        flags += ' ';
        flags += describeEntry("-h", f.help, descriptions);
      }
    }
    out += fmt::format("        ({})\n            {}_commands=({})\n            {}_flags=({}) ;;\n", n.id, p,
                       commands, p, flags);
  }
  out += "    esac\n}\n\n";
  out += fillTemplate(kZshMain, {{"ID", id}, {"P", p}, {"HELP", std::to_string(helpNodeId(nodes))}});
  return out;
}

}  // namespace cli
