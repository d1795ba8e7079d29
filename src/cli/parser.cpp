/*
 * Finds the command that a command line names and parses that command's flags. Parser::walk
 * descends from the root, removing one subcommand word per step, and leaves flags and arguments in
 * `rest`. Parser::parseFlags then reads `rest` from left to right, stores flag values through the
 * Flag objects and collects the positional words. walk has to come first, because the accepted
 * flags depend on the command reached.
 */
#include "cli/parser.h"

#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "cli/values.h"

namespace cli {

namespace {

// Children are tried in order, name before aliases, so the first child that matches wins when two
// share a word.
Command* findChild(Command& parent, const std::string& word) {
  for (const auto& child : parent.children()) {
    if (child->name() == word) return child.get();
    for (const std::string& alias : child->aliases) {
      if (alias == word) return child.get();
    }
  }
  return nullptr;
}

// Whether `--name` takes the next word as its value: a non-bool flag that
// the command accepts.
bool takesValueWord(Command& command, std::string_view name) {
  const Flag* f = command.findFlag(std::string(name));
  return f != nullptr && f->kind != FlagKind::Bool;
}

// Indexes of the words that may name subcommands: the non-flag words before
// "--", without the values of known non-bool flags.
std::vector<std::size_t> commandWordIndexes(Command& command, const std::vector<std::string>& args) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.rfind("--", 0) == 0) {
      // Steps over the value word. For a string flag `--name`, the words `--name x run` leave only
      // `run` as a candidate; with `--name=x` the value is in the same word and nothing is
      // skipped.
      if (s.find('=') == std::string::npos && takesValueWord(command, std::string_view(s).substr(2))) i++;
      continue;
    }
    // A lone "-" and an empty word are never taken for a command, yet parseFlags keeps both as
    // positional arguments.
    if (s.empty() || s[0] == '-') continue;
    out.push_back(i);
  }
  return out;
}

fenno::Error invalidArgument(const std::string& value, const Flag& flag, const fenno::Error& cause) {
  // Help is the one flag with a short form, so its errors show both spellings.
  std::string flagName = flag.name == "help" ? "-h, --help" : "--" + flag.name;
  return fenno::wrapError(
      "invalid argument " + fenno::quote(value) + " for " + fenno::quote(flagName) + " flag: ", cause);
}

}  // namespace

Parser::Walk Parser::walk(Command& root, const std::vector<std::string>& args) {
  Walk w{&root, args, {}};
  for (;;) {
    // Worked out afresh in each turn, since a step down changes both the word list and the flags
    // whose values must be skipped. Each turn that continues has removed one word, so the loop
    // ends.
    std::vector<std::size_t> words = commandWordIndexes(*w.command, w.rest);
    if (words.empty()) break;
    const std::string& word = w.rest[words[0]];
    if (Command* child = findChild(*w.command, word)) {
      // `word` refers into `rest` and is no longer valid after the erase; it must not be used past
      // this point.
      w.rest.erase(w.rest.begin() + static_cast<std::ptrdiff_t>(words[0]));
      w.command = child;
      continue;
    }
    // Only a pure group rejects the word. A command with a handler keeps it in `rest` as an
    // argument, for the handler's argument rule to judge.
    if (!w.command->run && !w.command->children().empty()) {
      w.err = fenno::makeError("unknown command " + fenno::quote(word) + " for " +
                               fenno::quote(w.command->commandPath()));
    }
    break;
  }
  return w;
}

// The pointers lead to the flags held by the commands themselves, so setting a value through them
// changes the tree.
std::vector<Flag*> Parser::acceptedFlags(Command& command) {
  std::vector<Flag*> out;
  auto seen = [&](const std::string& name) {
    for (const Flag* f : out) {
      if (f->name == name) return true;
    }
    return false;
  };
  // Local flags go in first and unchecked; the loop below starts at the command itself, so its own
  // persistent flags come before any ancestor's.
  for (Flag& f : command.flags_) out.push_back(&f);
  for (Command* c = &command; c != nullptr; c = c->parent_) {
    for (Flag& f : c->persistent_) {
      if (!seen(f.name)) out.push_back(&f);
    }
  }
  return out;
}

// Flags are set as they are read. When a later word is in error, the values set before it remain.
fenno::Result<Parser::Parsed> Parser::parseFlags(Command& command, const std::vector<std::string>& args) {
  Parsed parsed;
  bool helpValue = false;
  Flag help{"help", FlagKind::Bool, "", "false"};
  help.boolean = &helpValue;
  std::vector<Flag*> flags = acceptedFlags(command);
  // Added last, so lookup finds a flag that the command itself declares as "help" before this one.
  flags.push_back(&help);
  auto lookup = [&](std::string_view name) -> Flag* {
    for (Flag* f : flags) {
      if (f->name == name) return f;
    }
    return nullptr;
  };
  auto set = [&](Flag& flag, const std::string& value) -> fenno::Error {
    if (fenno::Error err = setFlagValue(flag, value)) return invalidArgument(value, flag, err);
    return {};
  };

  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    // A lone "-" has size 1 and so counts as a positional argument.
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        parsed.positional.insert(parsed.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 args.end());
        break;
      }
      std::string body = s.substr(2);
      // Rejects words such as `---x` and `--=x`. body is not empty here, because a bare "--" was
      // handled above.
      if (body[0] == '-' || body[0] == '=') return fenno::makeError("bad flag syntax: " + s);
      std::size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* flag = lookup(name);
      if (flag == nullptr) return fenno::makeError("unknown flag: --" + name);
      std::string value;
      // `--name=` gives an empty value. A bool flag takes a value only in this form: in `--flag
      // false` the second word stays positional. Other flags take the next word even if it starts
      // with a dash.
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (flag->kind == FlagKind::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fenno::makeError("flag needs an argument: " + s);
      }
      if (fenno::Error err = set(*flag, value)) return err;
      continue;
    }
    // One-letter flags: only -h exists; letters may be grouped (-hh) and the
    // last may take "=value".
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      if (shorts[0] != 'h') {
        // pflag quotes the byte as a rune.
        return fenno::makeError(
            "unknown shorthand flag: " + fenno::quoteRune(static_cast<unsigned char>(shorts[0])) + " in -" +
            std::string(shorts));
      }
      // `-h=false` sets help to false. `-h=` is too short for this case: h is set to true, and the
      // `=` left over is then reported as an unknown shorthand.
      if (shorts.size() > 2 && shorts[1] == '=') {
        if (fenno::Error err = set(help, std::string(shorts.substr(2)))) return err;
        break;
      }
      if (fenno::Error err = set(help, "true")) return err;
      shorts.remove_prefix(1);
    }
  }
  parsed.help = helpValue;
  return parsed;
}

}  // namespace cli
