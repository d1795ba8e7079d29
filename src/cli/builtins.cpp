/*
 * Gives a command tree its help, completion and version commands, built with the same add and flag
 * calls that other commands use. They are attached to the root, and each handler finds the root
 * again through parent links and prints to the invocation's streams. The --version flag only
 * records the request in a bool, which versionRequested reads back through the root's flag table.
 */
#include "cli/builtins.h"

#include <memory>

#include "base/quote.h"
#include "cli/completion.h"
#include "cli/parser.h"

namespace cli {

namespace {

bool hasChild(const Command& c, const std::string& name) {
  for (const auto& child : c.children()) {
    if (child->name() == name) return true;
  }
  return false;
}

void addHelpCommand(Command& root) {
  Command& help = root.add("help [command]", "Help about any command");
  help.longHelp = "Help provides help for any command in the application.\nSimply type " + root.name() +
                  " help [path to command] for full details.";
  // The root is reached as the parent, so this command must stay a direct child of it. An unknown
  // topic is answered with the root's usage on the output stream and returns an empty Error, so it
  // doesn't count as a failure.
  help.run = [](Invocation& inv) -> fenno::Error {
    Command& top = *inv.command.parent();
    Parser::Walk w = Parser::walk(top, inv.args);
    if (w.err) {
      // As Go prints %#q of the topic words.
      std::string topics = "[";
      for (std::size_t i = 0; i < inv.args.size(); i++) {
        if (i > 0) topics += ' ';
        topics += fenno::quoteBackquoted(inv.args[i]);
      }
      inv.streams->out("Unknown help topic " + topics + "]\n" + top.usageText());
      return {};
    }
    inv.streams->out(w.command->helpText());
    return {};
  };
}

// Expects bash, fish or zsh: the last choice below treats any name but bash and zsh as fish. For
// program fenno, the zsh file is ${fpath[1]}/_fenno, as zsh names completion functions with a
// leading underscore.
std::string shellLongHelp(const std::string& program, const std::string& shell) {
  std::string text = "Generate the autocompletion script for the " + shell + " shell.\n\n";
  if (shell == "zsh") {
    text +=
        "If shell completion is not already enabled in your environment you will need\n"
        "to enable it. You can execute the following once:\n\n"
        "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n";
  }
  text += "To load completions in your current shell session:\n\n";
  if (shell == "fish") {
    text += "\t" + program + " completion fish | source\n\n";
  } else {
    text += "\tsource <(" + program + " completion " + shell + ")\n\n";
  }
  text += "To load completions for every new session, execute once:\n\n";
  if (shell == "bash") {
    text += "\techo 'source <(" + program + " completion bash)' >> ~/.bashrc\n\n";
  } else if (shell == "zsh") {
    text += "\t" + program + " completion zsh > \"${fpath[1]}/_" + program + "\"\n\n";
  } else {
    text += "\t" + program + " completion fish > ~/.config/fish/completions/" + program + ".fish\n\n";
  }
  return text + "You will need to start a new shell for this setup to take effect.\n";
}

void addCompletionCommand(Command& root) {
  Command& completion = root.add("completion", "Generate the autocompletion script for the specified shell");
  completion.longHelp = "Generate the autocompletion script for " + root.name() +
                        " for the specified shell.\n"
                        "See each sub-command's help for details on how to use the generated script.\n";
  completion.args = ArgRule::none();

  // The loop variable is a std::string, so each handler captures its own copy of the name.
  for (std::string shell : {"bash", "fish", "zsh"}) {
    Command& c = completion.add(shell, "Generate the autocompletion script for " + shell);
    c.longHelp = shellLongHelp(root.name(), shell);
    c.args = ArgRule::none();
    // The handler owns the flag's variable, so it lives as long as the command.
    // Bash lists bare words anyway; it accepts the flag all the same.
    auto noDescriptions = std::make_shared<bool>(false);
    // The Flag holds only the raw address; the handler's shared pointer keeps the bool alive, and
    // it can be copied, as std::function requires.
    c.flagBool("no-descriptions", noDescriptions.get(), false, "disable completion descriptions");
    c.run = [noDescriptions, shell](Invocation& inv) -> fenno::Error {
      // Two steps up: from the shell's command to completion, then to the root.
      const Command& top = *inv.command.parent()->parent();
      bool descriptions = !*noDescriptions;
      if (shell == "bash") {
        inv.streams->out(bashCompletion(top));
      } else if (shell == "fish") {
        inv.streams->out(fishCompletion(top, descriptions));
      } else {
        inv.streams->out(zshCompletion(top, descriptions));
      }
      return {};
    };
  }
}

void addVersionCommand(Command& root) {
  // The flag's variable lives as long as the command that reads it.
  auto requested = std::make_shared<bool>(false);
  root.flagBool("version", requested.get(), false, "version for " + root.name());
  Command& version = root.add("version", "Print the version");
  version.args = ArgRule::none();
  version.run = [requested](Invocation& inv) -> fenno::Error {
    inv.streams->out(versionLine(*inv.command.parent()));
    return {};
  };
}

}  // namespace

std::string versionLine(const Command& root) { return root.name() + " version " + root.version + "\n"; }

// Before parsing, the bound bool still holds its default, false. A root without version text, or
// whose version flag isn't a bool, also gives false.
bool versionRequested(const Command& root) {
  const Flag* f = root.findFlag("version");
  return !root.version.empty() && f != nullptr && f->boolean != nullptr && *f->boolean;
}

// The check for children has to come first, because adding help would itself give the root a
// child. A root that already has a version command gets no --version flag from here either, as
// addVersionCommand creates both.
void addBuiltinCommands(Command& root) {
  if (root.children().empty()) return;
  if (!hasChild(root, "help")) addHelpCommand(root);
  if (!hasChild(root, "completion")) addCompletionCommand(root);
  if (!root.version.empty() && !hasChild(root, "version")) addVersionCommand(root);
}

}  // namespace cli
