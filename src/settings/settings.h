#pragma once

// Run-time settings: deployment defaults an operator changes without
// rebuilding. Each setting has a key ("forgejo_host"); its value comes from,
// in order, the environment (FENNO_FORGEJO_HOST), the user's configuration
// file, the system's, and the compiled default. A flag given on the command
// line still wins: settings only supply the flags' defaults.
//
// A subsystem declares a setting of its own with declareSetting() while it
// adds its commands, and uses the returned value as the flag's default:
//
//   run.flagString("listen-address", &f->listen,
//                  declareSetting({"listen_address", "0.0.0.0", "address the dispatcher listens on"}),
//                  "address to listen on");
//
// The setting is then read from FENNO_LISTEN_ADDRESS and `listen_address:`
// in the files, and shown by `fenno config list`.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenno {

struct SettingDecl {
  std::string key;       // lower case with underscores; the variable is FENNO_ + upper case
  std::string fallback;  // the compiled default
  std::string help;      // one line, for `config list --help` and the docs
  bool secret = false;   // never printed: `config list` shows "(hidden)", `config get` refuses
  // When set, computes the compiled default instead of `fallback` from the
  // settings declared before this one.
  std::function<std::string(const class Settings&)> derive;
};

// One key read from a configuration file.
struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct ConfigFile {
  std::string path;
  std::vector<ConfigEntry> entries;  // in file order, each key once
};

struct SettingValue {
  std::string value;
  // "default", "env:FENNO_FORGEJO_HOST" or "file:/etc/fenno/config.yml:3"
  std::string origin;
};

// The environment variable that sets `key`: "FENNO_" + upper case.
std::string settingEnvName(std::string_view key);

// Resolves declared settings against an environment and configuration files.
class Settings {
 public:
  using EnvLookup = std::function<std::string(const std::string&)>;
  // `files` in precedence order: the user's file first, then the system's.
  Settings(EnvLookup env, std::vector<ConfigFile> files);

  // Declares a setting and resolves it. Declaring a key again returns the
  // value of the first declaration.
  const SettingValue& declare(SettingDecl decl);
  // Null when the key was never declared.
  const SettingValue* find(std::string_view key) const;
  const SettingDecl* declaration(std::string_view key) const;
  // Declared keys in declaration order.
  std::vector<std::string> keys() const;
  // One "warning: ..." text (without newline) per key in a file that no
  // declared setting reads.
  std::vector<std::string> unknownKeyWarnings() const;

 private:
  struct Declared {
    SettingDecl decl;
    SettingValue value;
  };
  EnvLookup env_;
  std::vector<ConfigFile> files_;
  std::vector<std::unique_ptr<Declared>> declared_;
};

// The configuration file paths, first the user's then the system's:
// $XDG_CONFIG_HOME/fenno/config.yml (else ~/.config/fenno/config.yml), then
// /etc/fenno/config.yml (FENNO_SYSTEM_CONFIG names another).
std::vector<std::string> configFilePaths();

// Loads the process's settings from its environment and the files. Call it
// once at the start of main, before the command tree is built; the error
// names the file, the line and what was wrong. Without that call the first
// use loads them, ignoring a failure.
Error loadSettings();
// The process's settings.
Settings& processSettings();
// Declares a setting in the process's settings; returns its effective value.
const std::string& declareSetting(SettingDecl decl);
// The effective value of a declared setting; std::logic_error when the key
// was never declared.
const std::string& setting(std::string_view key);

}  // namespace fenno
