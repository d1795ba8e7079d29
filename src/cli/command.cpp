/*
 * Builds the command tree with its flag tables and looks flags up in them. Each command owns its
 * children and points back to its parent, which lets a lookup climb to inherited flags. Flag
 * values live in the caller's variables: a Flag stores only an address, so the variable must
 * outlive its use through the command. Defining a flag writes the default at once, and a flag must
 * be defined before it can be marked required or given completion values.
 */
#include <stdexcept>
#include <utility>

#include "cli/command.h"

namespace cli {

Command::Command(std::string use, std::string shortHelp)
    : use(std::move(use)), shortHelp(std::move(shortHelp)) {}

// Children are held by pointer, so the returned reference stays valid when later siblings make the
// vector grow.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::add(std::string use, std::string shortHelp) {
  return add(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

// Checks before it stores, so a throw leaves both flag lists unchanged. The returned reference
// points into a vector and may dangle once another flag joins that set, so callers bind the target
// through it at once.
Flag& Command::addFlag(std::vector<Flag>& set, Flag flag) {
  const std::string& n = flag.name;
  bool badName =
      n.empty() || n[0] == '-' || n == "help" || n.find_first_of("= \t\n\r\v\f") != std::string::npos;
  if (badName) throw std::logic_error("invalid flag name \"" + n + "\" on command \"" + name() + "\"");
  auto defined = [&](const std::vector<Flag>& flags) {
    for (const Flag& f : flags) {
      if (f.name == n) return true;
    }
    return false;
  };
  // Both sets of this command are checked but not its ancestors', so a command may hide an
  // inherited flag with its own.
  if (defined(flags_) || defined(persistent_)) {
    throw std::logic_error("flag redefined: " + n + " on command \"" + name() + "\"");
  }
  set.push_back(std::move(flag));
  return set.back();
}

void Command::flagString(const std::string& name, std::string* target, std::string def, std::string help) {
  *target = def;
  // def is moved from here, so the target has to receive its value first.
  Flag& f = addFlag(flags_, Flag{name, FlagKind::String, std::move(help), std::move(def)});
  f.str = target;
}

void Command::flagInt(const std::string& name, int* target, int def, std::string help) {
  *target = def;
  Flag& f = addFlag(flags_, Flag{name, FlagKind::Int, std::move(help), std::to_string(def)});
  f.i32 = target;
}

void Command::flagInt64(const std::string& name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  Flag& f = addFlag(flags_, Flag{name, FlagKind::Int64, std::move(help), std::to_string(def)});
  f.i64 = target;
}

void Command::flagBool(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  Flag& f = addFlag(flags_, Flag{name, FlagKind::Bool, std::move(help), def ? "true" : "false"});
  f.boolean = target;
}

void Command::flagStringArray(const std::string& name, std::vector<std::string>* target, std::string help) {
  target->clear();
  Flag& f = addFlag(flags_, Flag{name, FlagKind::StringArray, std::move(help), "[]"});
  f.strings = target;
}

void Command::persistentString(const std::string& name, std::string* target, std::string def,
                               std::string help) {
  *target = def;
  Flag& f = addFlag(persistent_, Flag{name, FlagKind::String, std::move(help), std::move(def)});
  f.str = target;
}

void Command::persistentBool(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  Flag& f = addFlag(persistent_, Flag{name, FlagKind::Bool, std::move(help), def ? "true" : "false"});
  f.boolean = target;
}

// Searches only flags defined on this command, not inherited ones, and replaces an earlier list.
// addFlag keeps names unique across both sets, so the first match is the only one.
void Command::flagValues(const std::string& name, std::vector<std::string> values) {
  for (auto* set : {&flags_, &persistent_}) {
    for (Flag& f : *set) {
      if (f.name == name) {
        f.values = std::move(values);
        return;
      }
    }
  }
  throw std::logic_error("no such flag -" + name + " on command \"" + this->name() + "\"");
}

void Command::markRequired(const std::string& name) {
  for (auto* set : {&flags_, &persistent_}) {
    for (Flag& f : *set) {
      if (f.name == name) {
        f.required = true;
        return;
      }
    }
  }
  throw std::logic_error("no such flag -" + name + " on command \"" + this->name() + "\"");
}

// The starting command offers both sets, its ancestors only their persistent one, so a parent's
// local flag stays invisible to its children. Climbing towards the root makes the nearest
// definition win.
Flag* Command::findFlagMutable(const std::string& name) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c == this) {
      for (Flag& f : flags_) {
        if (f.name == name) return &f;
      }
    }
    for (Flag& f : c->persistent_) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

const Flag* Command::findFlag(const std::string& name) const {
  return const_cast<Command*>(this)->findFlagMutable(name);
}

bool Command::changed(const std::string& name) const {
  const Flag* f = findFlag(name);
  return f != nullptr && f->changed;
}

// Without a space, find returns npos and substr keeps the whole string.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

}  // namespace cli
