/*
 * Builds the bash completion script as one string: lookup functions generated from the tree first,
 * then a completion function filled in from a template. bashCompletion flattens the commands into
 * numbered nodes, and the generated lookups are keyed by those numbers. When the user completes a
 * word, the template's function walks the words typed so far through the lookups to find the
 * current node, then offers a flag's values, the node's flags or its subcommands.
 */
#include <fmt/format.h>

#include "cli/completion.h"

namespace cli {

namespace {

// skip counts the words still to pass over. For `--name = val` it is 2 at `--name` and 1 after
// `=`, so it is still above zero at the cursor and the flag's values are due. The helpers hand
// back results in variables declared local here, which bash's dynamic scoping lets them set
// without leaking into the user's shell.
constexpr std::string_view kBashMain = R"(_@ID@() {
    local cur=${COMP_WORDS[COMP_CWORD]} w c @P@_next vflag=
    local -i i node=0 skip=0 stopped=0 helping=0
    local -a @P@_commands=() @P@_flags=() @P@_vals=()
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((skip > 0)); then
            skip=$((skip - 1))
            continue
        fi
        case $w in
            (--) return 0 ;;
            (--*)
                # readline splits --name=value into three words
                vflag=${w#--}
                if [[ ${COMP_WORDS[i+1]} == = ]]; then
                    skip=2
                elif @P@_takes_value "$node" "$vflag"; then
                    skip=1
                fi ;;
            (-*) ;;
            (*)
                if ((stopped == 0)); then
                    @P@_child "$node" "$w"
                    if [[ -n $@P@_next ]]; then node=$@P@_next; else stopped=1; fi
                    # help takes command names: walk them from the top.
                    if ((node == @HELP@)); then node=0; helping=1; fi
                fi ;;
        esac
    done
    # A flag's value: its fixed set, else the default completion.
    if ((skip > 0)); then
        @P@_values "$node" "$vflag"
        if ((${#@P@_vals[@]} > 0)); then
            [[ $cur == = ]] && cur=
            for c in "${@P@_vals[@]}"; do
                [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
            done
            compopt +o default 2>/dev/null
        fi
        return 0
    fi
    @P@_lists "$node"
    ((helping)) && @P@_flags=('--help' '-h')
    if [[ $cur == -* ]]; then
        for c in "${@P@_flags[@]}"; do
            [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
        done
    elif ((stopped == 0 && ${#@P@_commands[@]} > 0)); then
        for c in "${@P@_commands[@]}"; do
            [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
        done
        # A subcommand is due here, not a file name.
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F _@ID@ @NAME@
)";

}  // namespace

std::string bashCompletion(const Command& root) {
  std::vector<CompletionNode> nodes = completionNodes(root);
  const std::string name = root.name();
  const std::string id = shellIdentifier(name);
  const std::string p = "__" + id;

  std::string out = fmt::format(
      "# bash completion for {0}\n#\n# Load it in the current shell with:\n#   source <({0} completion "
      "bash)\n\n",
      name);
  out += shChildFunction(nodes, p, p + "_next");
  out += "\n";
  out += shTakesValueFunction(nodes, p);
  out += "\n";
  out += shValuesFunction(nodes, p, p + "_vals");
  out += "\n";
  // Doubled braces are fmt's escape for a literal one. The case labels are the same node ids that
  // the child lookup yields, so all the functions must be made from one `nodes` list.
  out += fmt::format("{}_lists() {{\n    case \"$1\" in\n", p);
  for (const CompletionNode& n : nodes) {
    std::string commands, flags;
    for (const Command* c : n.offered) {
      if (!commands.empty()) commands += ' ';
      commands += shQuote(c->name());
    }
    for (const Flag& f : n.flags) {
      if (!flags.empty()) flags += ' ';
      flags += shQuote("--" + f.name);
      if (f.name == "help") flags += " '-h'";
    }
    out += fmt::format("        ({})\n            {}_commands=({})\n            {}_flags=({}) ;;\n", n.id, p,
                       commands, p, flags);
  }
  out += "    esac\n}\n\n";
  // fmt would read the script's own braces as format fields, hence the @KEY@ template. Without a
  // help command HELP becomes -1, which equals no node id, so that branch never runs.
  out += fillTemplate(
      kBashMain,
      {{"ID", id}, {"P", p}, {"NAME", shQuote(name)}, {"HELP", std::to_string(helpNodeId(nodes))}});
  return out;
}

}  // namespace cli
