/*
 * Shows the run-time settings, either all of them with their origins or the value of one. The help
 * texts, including the list of configuration files, are built when the commands are added, whereas
 * the settings are fetched from processSettings() only when a command runs. Settings declared
 * secret are masked in the list and refused by the single lookup.
 */
#include "config/commands.h"

#include "settings/settings.h"
#include "base/text.h"

namespace fenno {

namespace {

// The order of precedence is spelled out by hand here, so a change to how settings are resolved
// must be repeated in this text; the paths come from configFilePaths().
std::string sourcesHelp() {
  std::vector<std::string> paths = configFilePaths();
  std::string text =
      "Each setting comes from, in order: the command-line flag, the environment\n"
      "variable FENNO_<KEY>, the user's file, the system's file, the compiled default.\n"
      "\n"
      "Files (YAML, one \"key: value\" per line):\n";
  for (const std::string& p : paths) text += "  " + p + "\n";
  return text +
         "\n"
         "A file that another user can write is refused; an unknown key gives a warning.";
}

// Goes by the declaration, not the value, so a secret that is empty shows as (hidden) too.
std::string shownValue(const SettingDecl& decl, const SettingValue& v) {
  return decl.secret ? std::string("(hidden)") : v.value;
}

}  // namespace

void addConfigCommands(cli::Command& root) {
  cli::Command& group = root.add("config", "Show the run-time settings and where they come from");
  group.longHelp = "Show the run-time settings and where they come from.\n\n" + sourcesHelp();

  cli::Command& list = group.add("list", "List every setting, its value and where it came from");
  list.longHelp =
      "List every setting as ORIGIN<TAB>KEY=VALUE, where ORIGIN is \"env:VARIABLE\",\n"
      "\"file:PATH:LINE\" or \"default\". Secret values are shown as (hidden).\n\n" +
      sourcesHelp();
  list.args = cli::ArgRule::none();
  list.run = [](cli::Invocation& inv) -> Error {
    Settings& s = processSettings();
    std::string out;
    for (const std::string& key : s.keys()) {
      // Relies on each key from keys() having both a value and a declaration. A key "k" set to 5
      // by default prints as "default", a tab, then "k=5".
      const SettingValue* v = s.find(key);
      out += v->origin + "\t" + key + "=" + shownValue(*s.declaration(key), *v) + "\n";
    }
    inv.streams->out(out);
    return {};
  };

  cli::Command& get = group.add("get <key>", "Print the value of one setting");
  get.longHelp =
      "Print the effective value of one setting (keys as in `fenno config list`).\n\n" + sourcesHelp();
  get.args = cli::ArgRule::exactly(1);
  get.run = [](cli::Invocation& inv) -> Error {
    Settings& s = processSettings();
    const std::string& key = inv.args.at(0);
    const SettingDecl* decl = s.declaration(key);
    // Checked first, because the steps below read the declaration and the value through pointers.
    if (decl == nullptr) {
      return makeError("unknown setting " + quote(key) + " (known: " + join(s.keys(), ", ") + ")");
    }
    // Refused before the value is looked up; an error, unlike the mask in the list, keeps a script
    // from taking "(hidden)" for the value.
    if (decl->secret) return makeError("setting " + quote(key) + " is secret and never shown");
    inv.streams->out(s.find(key)->value + "\n");
    return {};
  };
}

}  // namespace fenno
