/*
 * Lays out the help and usage texts of commands. usageText builds blocks separated by one blank
 * line: the use lines, aliases, subcommands, local and inherited flags, and a closing hint. The
 * flag blocks come from flagUsages, which aligns the descriptions in a column. helpText puts the
 * long or short description in front. The manual pages are cut from the same usage text at its
 * blank lines and headings, so a change of layout here changes them too.
 */
#include "cli/usage.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace cli {

namespace {

// The set that Go's unicode.IsSpace accepts; the default branch covers the run U+2000 to U+200A.
bool isGoSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// pflag's UnquoteUsage: a `name` in back quotes inside the help text names
// the value (and loses its quotes); otherwise the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.help;
  std::size_t open = usage.find('`');
  // Needs a pair of back quotes. "write to `file` now" gives the name `file` and the text "write
  // to file now"; with a single back quote the text stays as it is and the type supplies the name.
  if (open != std::string::npos) {
    std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (flag.kind) {
    case FlagKind::String:
      return {"string", usage};
    case FlagKind::Int:
    case FlagKind::Int64:
      return {"int", usage};
    case FlagKind::StringArray:
      return {"stringArray", usage};
    // A bool flag gets no value name, so flagUsages prints nothing after it.
    case FlagKind::Bool:
      break;
  }
  return {"", usage};
}

// A default equal to the type's zero value is not shown. The comparison is on the text, so an int
// default counts as zero only when written "0".
std::string defaultSuffix(const Flag& flag) {
  const std::string& d = flag.defaultText;
  switch (flag.kind) {
    case FlagKind::String:
      return d.empty() ? "" : " (default " + fenno::quote(d) + ")";
    case FlagKind::Int:
    case FlagKind::Int64:
      return d == "0" ? "" : " (default " + d + ")";
    case FlagKind::Bool:
      return d == "false" ? "" : " (default " + d + ")";
    case FlagKind::StringArray:
      return d == "[]" ? "" : " (default " + d + ")";
  }
  return "";
}

// A group counts as available if a runnable command exists at any depth below it.
bool isAvailable(const Command& c) {
  if (c.run) return true;
  return std::any_of(c.children().begin(), c.children().end(),
                     [](const auto& child) { return isAvailable(*child); });
}

}  // namespace

std::string trimRightSpace(std::string_view s) {
  // End of the last rune that is not white space. Decoding runs forward, so a multi-byte space is
  // seen whole; for "ab \n" keep stops at 2. Invalid bytes count as text and are kept.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    fenno::utf8::Rune d = fenno::utf8::decode(s, pos);
    pos += d.size;
    if (!d.valid || !isGoSpace(d.value)) keep = pos;
  }
  return std::string(s.substr(0, keep));
}

std::string flagUsages(std::vector<const Flag*> flags) {
  // Sorts the by-value copy of the list, so the caller's order is untouched.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;  // prefix (without the marker), rest
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    std::string prefix = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) prefix += " " + varname;
    // pflag counts a one-byte marker after the prefix into the width.
    maxlen = std::max(maxlen, prefix.size() + 1);
    lines.emplace_back(prefix, usage + defaultSuffix(*f));
  }
  std::string out;
  for (const auto& [prefix, rest] : lines) {
    // The longest prefix is followed by three spaces. If "      --name string" (19 characters) is
    // the longest, maxlen is 20, and "  -h, --help" (12) gets 1 + 8 + 1 = 10 spaces; both
    // descriptions start after 22 characters.
    out += prefix + " " + std::string(maxlen - prefix.size(), ' ') + " " + rest + "\n";
  }
  return out;
}

Flag helpFlagFor(const Command& command) {
  return Flag{"help", FlagKind::Bool, "help for " + command.name(), "false"};
}

std::vector<Flag> listedLocalFlags(const Command& command) {
  // Returns copies, so the help flag can be added to the list without touching the command.
  std::vector<Flag> out(command.localFlags().begin(), command.localFlags().end());
  out.insert(out.end(), command.persistentFlags().begin(), command.persistentFlags().end());
  out.push_back(helpFlagFor(command));
  return out;
}

std::vector<Flag> listedInheritedFlags(const Command& command) {
  std::vector<Flag> out;
  // A name is taken if the command declares it or a nearer ancestor has already supplied it. This
  // is the shadowing that Parser::acceptedFlags applies, so the help lists the flag that parsing
  // would set.
  auto taken = [&](const std::string& name) {
    for (const Flag& f : command.localFlags()) {
      if (f.name == name) return true;
    }
    for (const Flag& f : command.persistentFlags()) {
      if (f.name == name) return true;
    }
    for (const Flag& f : out) {
      if (f.name == name) return true;
    }
    return false;
  };
  for (const Command* c = command.parent(); c != nullptr; c = c->parent()) {
    for (const Flag& f : c->persistentFlags()) {
      if (!taken(f.name)) out.push_back(f);
    }
  }
  return out;
}

std::vector<const Command*> availableChildren(const Command& command) {
  std::vector<const Command*> out;
  for (const auto& child : command.children()) {
    // `help` is listed even when it fails the availability test.
    if (isAvailable(*child) || child->name() == "help") out.push_back(child.get());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Each block starts with its own "\n\n" and ends without a newline, which leaves exactly one blank
// line between blocks whichever of them are present.
std::string Command::usageText() const {
  std::vector<const Command*> subs = availableChildren(*this);
  std::string out = "Usage:";
  if (run) {
    // `use` holds the command's name and its argument pattern. Under `fenno`, a use of "run NAME"
    // gives "fenno run NAME [flags]".
    std::string useLine = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
    // Every command has at least -h/--help.
    if (useLine.find("[flags]") == std::string::npos) useLine += " [flags]";
    out += "\n  " + useLine;
  }
  if (!subs.empty()) out += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!subs.empty()) {
    // Names pad to the longest sibling name, at least 11 characters.
    std::size_t width = 11;
    // The width is taken over all children, including those that are not listed, so a hidden long
    // name still widens the column.
    for (const auto& child : children_) width = std::max(width, child->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      out += "\n  " + fenno::padRight(c->name(), width) + " " + c->shortHelp;
    }
  }
  auto section = [&](const char* title, const std::vector<Flag>& flags) {
    std::vector<const Flag*> ptrs;
    for (const Flag& f : flags) ptrs.push_back(&f);
    // flagUsages ends each line with a newline; trimming the last one keeps the gap to the next
    // block at one blank line.
    out += std::string("\n\n") + title + "\n" + trimRightSpace(flagUsages(ptrs));
  };
  // Never empty, since listedLocalFlags adds help, whereas the inherited section appears only when
  // there is something to list.
  section("Flags:", listedLocalFlags(*this));
  std::vector<Flag> inherited = listedInheritedFlags(*this);
  if (!inherited.empty()) section("Global Flags:", inherited);
  if (!subs.empty()) {
    out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::helpText() const {
  const std::string& head = longHelp.empty() ? shortHelp : longHelp;
  std::string out;
  if (!head.empty()) out = trimRightSpace(head) + "\n\n";
  // A command with neither a handler nor children shows only its description.
  if (run || !children_.empty()) out += usageText();
  return out;
}

}  // namespace cli
