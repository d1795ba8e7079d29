/*
 * Resolves each setting when it is first declared and records where the value came from: the
 * environment, then the configuration files in order, then a derived or fallback value. Lookups
 * see declared settings only. The free functions at the end share one process-wide Settings, built
 * on first use under a mutex, so later changes to the environment or files do not alter values
 * already resolved.
 */
#include "settings/settings.h"

#include <mutex>
#include <stdexcept>

#include "base/text.h"
#include "settings/defaults.h"
#include "settings/settings_file.h"

namespace fenno {

// Only ASCII a to z change: "relay_url" becomes "FENNO_RELAY_URL", and a '-' would stay as it is.
std::string settingEnvName(std::string_view key) {
  std::string name = "FENNO_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

Settings::Settings(EnvLookup env, std::vector<ConfigFile> files)
    : env_(std::move(env)), files_(std::move(files)) {}

const SettingValue& Settings::declare(SettingDecl decl) {
  // The first declaration of a key wins; a later one gets the same value, and its own fallback is
  // ignored.
  for (const auto& d : declared_) {
    if (d->decl.key == decl.key) return d->value;
  }
  // Each entry has its own allocation, so references handed out stay valid when declared_ grows.
  auto d = std::make_unique<Declared>();
  const std::string envName = settingEnvName(decl.key);
  // An empty variable counts as unset, as an empty line in an environment
  // file would otherwise blank out a server address.
  if (std::string v = env_ ? env_(envName) : std::string(); !v.empty()) {
    d->value = {std::move(v), "env:" + envName};
  } else {
    bool found = false;
    // The earliest file wins, and within a file the first line with the key. Unlike an environment
    // variable, an empty value here counts as set.
    for (const ConfigFile& f : files_) {
      for (const ConfigEntry& e : f.entries) {
        if (e.key != decl.key) continue;
        d->value = {e.value, "file:" + f.path + ":" + std::to_string(e.line)};
        found = true;
        break;
      }
      if (found) break;
    }
    // derive can read settings declared earlier; this one is not in declared_ yet.
    if (!found) d->value = {decl.derive ? decl.derive(*this) : decl.fallback, "default"};
  }
  d->decl = std::move(decl);
  declared_.push_back(std::move(d));
  return declared_.back()->value;
}

const SettingValue* Settings::find(std::string_view key) const {
  for (const auto& d : declared_) {
    if (d->decl.key == key) return &d->value;
  }
  return nullptr;
}

const SettingDecl* Settings::declaration(std::string_view key) const {
  for (const auto& d : declared_) {
    if (d->decl.key == key) return &d->decl;
  }
  return nullptr;
}

std::vector<std::string> Settings::keys() const {
  std::vector<std::string> out;
  for (const auto& d : declared_) out.push_back(d->decl.key);
  return out;
}

// Call it once every setting is declared, because a key not declared by then is reported as
// unknown.
std::vector<std::string> Settings::unknownKeyWarnings() const {
  std::vector<std::string> out;
  for (const ConfigFile& f : files_) {
    for (const ConfigEntry& e : f.entries) {
      if (find(e.key) != nullptr) continue;
      out.push_back("warning: " + f.path + ":" + std::to_string(e.line) + ": unknown setting " +
                    quote(e.key) + " (ignored)");
    }
  }
  return out;
}

std::vector<std::string> configFilePaths() {
  std::vector<std::string> paths;
  // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
  std::string xdg = getenvString("XDG_CONFIG_HOME");
  std::string home = getenvString("HOME");
  // The user's file is listed before the system one, so its values win. With neither variable
  // usable, only the system path remains.
  if (!xdg.empty() && xdg.front() == '/') {
    paths.push_back(xdg + "/fenno/config.yml");
  } else if (!home.empty()) {
    paths.push_back(home + "/.config/fenno/config.yml");
  }
  std::string system = getenvString("FENNO_SYSTEM_CONFIG");
  paths.push_back(system.empty() ? "/etc/fenno/config.yml" : system);
  return paths;
}

namespace {

struct ProcessSettings {
  std::mutex mu;
  std::unique_ptr<Settings> settings;
  Error loadError;
};

ProcessSettings& state() {
  static ProcessSettings s;
  return s;
}

// Caller holds state().mu.
Settings& loadLocked() {
  ProcessSettings& s = state();
  if (s.settings) return *s.settings;
  std::vector<ConfigFile> files;
  for (const std::string& path : configFilePaths()) {
    auto file = readConfigFile(path);
    // One failing file discards those already read too, so values come from the environment and
    // defaults alone. The error is kept for loadSettings().
    if (!file.ok()) {
      s.loadError = file.error();
      files.clear();
      break;
    }
    if (*file) files.push_back(std::move(**file));
  }
  s.settings = std::make_unique<Settings>([](const std::string& name) { return getenvString(name.c_str()); },
                                          std::move(files));
  // Works on the object directly; declareSetting() would lock the mutex the caller already holds.
  declareDeploymentSettings(*s.settings);
  return *s.settings;
}

}  // namespace

// Loading happens once, so repeated calls return the same error.
Error loadSettings() {
  std::lock_guard<std::mutex> lock(state().mu);
  loadLocked();
  return state().loadError;
}

Settings& processSettings() {
  std::lock_guard<std::mutex> lock(state().mu);
  return loadLocked();
}

const std::string& declareSetting(SettingDecl decl) {
  std::lock_guard<std::mutex> lock(state().mu);
  return loadLocked().declare(std::move(decl)).value;
}

const std::string& setting(std::string_view key) {
  std::lock_guard<std::mutex> lock(state().mu);
  const SettingValue* v = loadLocked().find(key);
  // Asking for an undeclared key is treated as a programming error, hence an exception and not an
  // empty value.
  if (v == nullptr) throw std::logic_error("setting " + std::string(key) + " was never declared");
  return v->value;
}

}  // namespace fenno
