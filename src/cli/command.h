#pragma once

// A generic command tree: nested commands, long flags, argument rules, help,
// `help` and `completion` commands, and the process entry's error path. It
// knows nothing of the program that uses it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

using fenno::Error;

// How many positional arguments a command accepts.
struct ArgRule {
  enum class Kind { Free, None, Range };
  Kind kind = Kind::Free;
  int min = 0;
  int max = 0;

  static ArgRule free() { return {Kind::Free, 0, 0}; }
  // Any positional argument fails: `unknown command "x" for "fenno a b"`.
  static ArgRule none() { return {Kind::None, 0, 0}; }
  // "accepts %d arg(s), received %d"
  static ArgRule exactly(int n) { return {Kind::Range, n, n}; }
  // "accepts between %d and %d arg(s), received %d"
  static ArgRule between(int lo, int hi) { return {Kind::Range, lo, hi}; }
};

enum class FlagKind { String, Int, Int64, Bool, StringArray };

struct Flag {
  std::string name;
  FlagKind kind = FlagKind::String;
  std::string help;
  std::string defaultText;  // the default as text ("" / "0" / "false" / "[]")
  bool required = false;
  bool changed = false;  // given on the command line
  // Exactly one of these points at the bound variable.
  std::string* str = nullptr;
  int64_t* i64 = nullptr;
  int* i32 = nullptr;
  bool* boolean = nullptr;
  std::vector<std::string>* strings = nullptr;
  // The fixed set of values that shell completion offers, if any.
  std::vector<std::string> values;
};

class Command;

// Output sinks; default to unbuffered writes on file descriptors 1 and 2.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// What a handler receives besides its bound flag variables.
struct Invocation {
  Command& command;
  std::vector<std::string> args;  // positional arguments
  // Where execute() writes its own output (help, completion scripts); set
  // while a handler runs under execute().
  const Streams* streams = nullptr;
};

using RunFunc = std::function<Error(Invocation&)>;

class Command {
 public:
  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        // "opened-pr <pr>"; the first word is the name
  std::string shortHelp;  // one line, shown in command lists
  std::string longHelp;   // optional, shown at the top of the command's help
  std::vector<std::string> aliases;
  ArgRule args = ArgRule::free();
  RunFunc run;  // empty for a group
  // On the root: the program's version text. When set, execute() adds a
  // `version` command and a --version flag that print "<name> version <text>".
  std::string version;

  // Adds a subcommand and returns it.
  Command& add(std::unique_ptr<Command> child);
  Command& add(std::string use, std::string shortHelp);

  // Flags of this command only. Each sets *target to the default. Names are
  // long names without dashes; a name defined twice on one command, "help",
  // or one that is empty, starts with '-' or holds '=' or white space is a
  // programming error (std::logic_error).
  void flagString(const std::string& name, std::string* target, std::string def, std::string help);
  void flagInt(const std::string& name, int* target, int def, std::string help);
  void flagInt64(const std::string& name, int64_t* target, int64_t def, std::string help);
  void flagBool(const std::string& name, bool* target, bool def, std::string help);
  void flagStringArray(const std::string& name, std::vector<std::string>* target, std::string help);
  // Flags that this command and every command below it accept.
  void persistentString(const std::string& name, std::string* target, std::string def, std::string help);
  void persistentBool(const std::string& name, bool* target, bool def, std::string help);

  // The values that completion offers for this command's flag `name`.
  void flagValues(const std::string& name, std::vector<std::string> values);
  // The run fails with `required flag(s) "title" not set` unless given.
  void markRequired(const std::string& name);
  // True when the flag was given on the command line, whatever its value.
  // Inherited flags count too.
  bool changed(const std::string& name) const;
  // The flag this command accepts under `name`: its own (local, then
  // persistent), else the nearest ancestor's persistent one; null if none.
  const Flag* findFlag(const std::string& name) const;

  std::string name() const;
  // "fenno agent done"
  std::string commandPath() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& localFlags() const { return flags_; }
  const std::vector<Flag>& persistentFlags() const { return persistent_; }

  // The help text: long (or short) help, a blank line, then usageText().
  std::string helpText() const;
  // From "Usage:" to the end.
  std::string usageText() const;

 private:
  friend class Parser;
  Flag& addFlag(std::vector<Flag>& set, Flag flag);
  Flag* findFlagMutable(const std::string& name);
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<Flag> persistent_;
};

// The process entry: adds the `help` and `completion` commands and the
// -h/--help flags, parses `args` (without the program name), runs the chosen
// handler, and on error writes "Error: <msg>\n", the command's usage text and
// a blank line, then the message again on a line of its own. A handler that
// throws a std::exception fails the same way, with what() as the message.
// Returns the exit status (0 or 1).
//
// `__man DIR`, a word no command can have, writes a manual page for each
// command into DIR instead (cli/manpage.h); the build installs them.
int execute(Command& root, const std::vector<std::string>& args, const Streams& streams = {});

}  // namespace cli
