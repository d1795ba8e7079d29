/*
 * Pins how a setting gets its value and origin, and which configuration files are accepted.
 * Settings is given a lookup backed by a map and ready-made file entries, and declare() resolves a
 * key against them. The parser is fed text directly, and the ownership check gets hand-filled stat
 * results, so no root rights or second user are needed. Order matters in Settings: a derived
 * default reads a setting declared earlier, and a key from a file counts as unknown until it is
 * declared.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "settings/settings_file.h"

namespace fenno {
namespace {

// The map is captured by value, so the lookup stays valid after the argument is gone. An unset
// variable yields an empty string, so Settings can't tell it from one that is set but empty.
Settings::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

ConfigFile fileOf(const std::string& path, std::vector<ConfigEntry> entries) {
  return {path, std::move(entries)};
}

TEST(Settings, EnvironmentThenUserFileThenSystemFileThenDefault) {
  const ConfigFile user =
      fileOf("/home/u/.config/fenno/config.yml", {{"relay_url", "http://user", 2}, {"repo", "u/r", 3}});
  const ConfigFile system =
      fileOf("/etc/fenno/config.yml", {{"repo", "s/r", 1}, {"matrix_url", "https://sys", 4}});
  struct Case {
    std::string key;
    std::map<std::string, std::string> env;
    std::string value;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"relay_url", {{"FENNO_RELAY_URL", "http://env"}}, "http://env", "env:FENNO_RELAY_URL"},
      {"relay_url", {}, "http://user", "file:/home/u/.config/fenno/config.yml:2"},
      // An empty variable does not blank out the files' value.
      {"relay_url", {{"FENNO_RELAY_URL", ""}}, "http://user", "file:/home/u/.config/fenno/config.yml:2"},
      {"repo", {}, "u/r", "file:/home/u/.config/fenno/config.yml:3"},
      {"matrix_url", {}, "https://sys", "file:/etc/fenno/config.yml:4"},
      {"email_domain", {}, "compiled.example", "default"},
      {"email_domain", {{"FENNO_EMAIL_DOMAIN", "e.example"}}, "e.example", "env:FENNO_EMAIL_DOMAIN"},
  };
  for (const Case& c : cases) {
    // The order of the files is their precedence, so the user's file comes first. Each case needs
    // a new Settings, because declaring a key again returns the value already settled.
    Settings s(envOf(c.env), {user, system});
    const SettingValue& v = s.declare({c.key, "compiled.example", "help"});
    EXPECT_EQ(v.value, c.value) << c.key;
    EXPECT_EQ(v.origin, c.origin) << c.key;
  }
}

TEST(Settings, DerivedDefaultFollowsWhereverItsSourceWasSet) {
  auto urlSpec = [] {
    SettingDecl url{"forgejo_url", "", "Forgejo base URL"};
    // find() returns null for a key that was never declared, so forgejo_host has to be declared
    // before the setting that derives from it.
    url.derive = [](const Settings& set) { return "https://" + set.find("forgejo_host")->value; };
    return url;
  };
  Settings fromFile(envOf({}), {fileOf("/c.yml", {{"forgejo_host", "git.example.org", 1}})});
  fromFile.declare({"forgejo_host", "forgejo.example.internal", "host"});
  EXPECT_EQ(fromFile.declare(urlSpec()).value, "https://git.example.org");
  // The derived value still counts as a default, although the host it was built from came from a
  // file.
  EXPECT_EQ(fromFile.find("forgejo_url")->origin, "default");

  Settings explicitURL(envOf({{"FENNO_FORGEJO_URL", "http://127.0.0.1:3000"}}), {});
  explicitURL.declare({"forgejo_host", "forgejo.example.internal", "host"});
  EXPECT_EQ(explicitURL.declare(urlSpec()).value, "http://127.0.0.1:3000");
}

TEST(Settings, DeclaringTwiceKeepsTheFirstAndUnknownKeysWarn) {
  // The misspelt forgejo_hots and the undeclared token are the two keys that must be reported,
  // each with its own file and line.
  Settings s(envOf({}), {fileOf("/u.yml", {{"repo", "a/b", 1}, {"forgejo_hots", "x", 2}}),
                         fileOf("/etc/fenno/config.yml", {{"token", "secret-value", 7}})});
  s.declare({"repo", "d/d", "repo"});
  EXPECT_EQ(s.declare({"repo", "other", "again"}).value, "a/b");
  EXPECT_EQ(s.keys(), std::vector<std::string>{"repo"});
  EXPECT_EQ(s.find("nope"), nullptr);
  // Warnings name the key, never its value.
  EXPECT_EQ(
      s.unknownKeyWarnings(),
      (std::vector<std::string>{"warning: /u.yml:2: unknown setting \"forgejo_hots\" (ignored)",
                                "warning: /etc/fenno/config.yml:7: unknown setting \"token\" (ignored)"}));
}

TEST(Settings, EnvironmentNames) {
  EXPECT_EQ(settingEnvName("forgejo_host"), "FENNO_FORGEJO_HOST");
  EXPECT_EQ(settingEnvName("allow_matrix_user"), "FENNO_ALLOW_MATRIX_USER");
}

TEST(ConfigFileParse, ValuesAndTheirLines) {
  auto f = parseConfigText("/c.yml",
                           "# deployment\n"
                           "forgejo_host: git.example.org\n"
                           "\n"
                           "relay_url: \"http://relay:8080\"\n"
                           "port: 8080\n"
                           "empty:\n");
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->entries.size(), 4u);
  EXPECT_EQ(f->entries[0].key, "forgejo_host");
  EXPECT_EQ(f->entries[0].value, "git.example.org");
  EXPECT_EQ(f->entries[0].line, 2);
  EXPECT_EQ(f->entries[1].value, "http://relay:8080");
  EXPECT_EQ(f->entries[1].line, 4);
  EXPECT_EQ(f->entries[2].value, "8080");
  EXPECT_EQ(f->entries[3].value, "");

  // A file that sets nothing is valid and gives no entries; it is not a parse error.
  for (const char* blank : {"", "# only a comment\n", "---\n"}) {
    auto e = parseConfigText("/c.yml", blank);
    ASSERT_TRUE(e.ok()) << blank;
    EXPECT_TRUE(e->entries.empty());
  }
}

TEST(ConfigFileParse, MalformedFilesNamePathLineAndWhat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"repo: a/b\nrelay_url: [x\n", "/c.yml:3: end of sequence flow not found"},
      {"repo: a/b\n  bad: indent\n", "/c.yml:2: illegal map value"},
      {"- a\n- b\n", "/c.yml:1: expected \"key: value\" lines, one setting per line"},
      {"just text\n", "/c.yml:1: expected \"key: value\" lines, one setting per line"},
      {"repo: a/b\nrelay_url: x\nrepo: c/d\n", "/c.yml:3: \"repo\" is set twice (first on line 1)"},
      {"repo:\n  - a\n", "/c.yml:1: the value of \"repo\" must be a single value, not a list"},
      {"repo: {owner: a}\n", "/c.yml:1: the value of \"repo\" must be a single value, not a mapping"},
      {"[a]: b\n", "/c.yml:1: a key must be a plain name"},
  };
  for (const auto& [text, message] : cases) {
    auto f = parseConfigText("/c.yml", text);
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().message(), message) << text;
  }
}

// The directory counts as much as the file, because whoever can write to it can put another file
// in its place. The sticky bit lifts that objection, since it stops users from renaming or
// deleting files they don't own. Write permission for the group is refused just like write
// permission for everyone.
TEST(ConfigFileOwnership, OnlyTheUserAndRootMayWriteFileOrDirectory) {
  struct Case {
    uid_t fileOwner;
    mode_t fileMode;
    uid_t dirOwner;
    mode_t dirMode;
    std::string error;  // empty: accepted
  };
  const uid_t me = 1000;
  const std::vector<Case> cases = {
      {me, 0600, me, 0700, ""},
      {0, 0644, 0, 0755, ""},
      {0, 0644, 0, 01777, ""},  // a sticky directory such as /tmp
      {1001, 0644, 0, 0755,
       "configuration file /d/c.yml is owned by another user (uid 1001); refusing to read it"},
      {me, 0664, me, 0755,
       "configuration file /d/c.yml is writable by other users (mode 0664); refusing to read it"},
      {0, 0646, 0, 0755,
       "configuration file /d/c.yml is writable by other users (mode 0646); refusing to read it"},
      {me, 0644, me, 0777,
       "the directory of configuration file /d/c.yml can be written by other users (uid 1000, mode 0777); "
       "refusing to read it"},
      {me, 0644, 1001, 0755,
       "the directory of configuration file /d/c.yml can be written by other users (uid 1001, mode 0755); "
       "refusing to read it"},
  };
  for (const Case& c : cases) {
    struct stat file {
    }, dir{};
    file.st_uid = c.fileOwner;
    // st_mode holds the file type together with the permissions, so both are set as stat() would
    // return them. The messages print only the permission part, such as 0664.
    file.st_mode = S_IFREG | c.fileMode;
    dir.st_uid = c.dirOwner;
    dir.st_mode = S_IFDIR | c.dirMode;
    Error err = checkConfigFileOwnership("/d/c.yml", file, dir, me);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

}  // namespace
}  // namespace fenno
