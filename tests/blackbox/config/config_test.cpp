/*
 * Runs the fenno program against configuration files written for each test and checks its exit
 * code, standard output and standard error. The fixture points the program at two files that do
 * not exist until a test writes them through userFile or systemFile. Settings can also come from
 * environment variables and flags, and the tests pin which source wins and how its origin is
 * reported. The runner keeps its environment between runs, so a variable set once applies to later
 * runs in the same test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fake_sourcebot.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fenno::test {
namespace {

// The user's file under XDG_CONFIG_HOME, the system's named by
// FENNO_SYSTEM_CONFIG, both in a directory of the test's own.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    fenno.setEnv("XDG_CONFIG_HOME", dir.file("xdg"));
    fenno.setEnv("FENNO_SYSTEM_CONFIG", dir.file("etc/config.yml"));
  }
  // Returns the path of the file, which tests put into expected origins and warnings. Line numbers
  // there count from 1 in the text given here.
  std::string userFile(const std::string& text) { return dir.write("xdg/fenno/config.yml", text); }
  std::string systemFile(const std::string& text) { return dir.write("etc/config.yml", text); }

  // Declared before the runner, so it is destroyed after it.
  TempDir dir;
  FennoRunner fenno;
};

TEST_F(Config, ListShowsEveryValueAndWhereItCameFrom) {
  std::string user = userFile("forgejo_host: git.example.org\nrelay_url: http://relay.user:8080\n");
  std::string system =
      systemFile("relay_url: http://relay.system:8080\nrepo: team/app\nmatrix_domain: sys.org\n");
  fenno.setEnv("FENNO_MATRIX_DOMAIN", "env.org");
  RunResult r = fenno.run({"config", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole listing is compared, so a new setting, a changed default or another order has to be
  // entered here too. Each row is the origin, a tab, then name=value. Secrets read (hidden) even
  // when they hold only their default.
  EXPECT_EQ(r.out, "file:" + user + ":1\tforgejo_host=git.example.org\n" +
                       "default\tforgejo_url=https://git.example.org\n" +  // follows the host
                       "file:" + user + ":2\trelay_url=http://relay.user:8080\n" +
                       "default\tmatrix_url=https://matrix.example.internal\n" +
                       "env:FENNO_MATRIX_DOMAIN\tmatrix_domain=env.org\n" +
                       "default\tsourcebot_host=sourcebot.example.internal\n" +
                       "default\temail_domain=example.internal\n" + "file:" + system + ":2\trepo=team/app\n" +
                       "default\twakeup_allow_matrix_users=\n" + "default\twakeup_listen_address=0.0.0.0\n" +
                       "default\tslot_secret=(hidden)\n" + "default\twakeup_allow_from=\n" +
                       "default\tcontrol_secret=(hidden)\n" + "default\tslot_tokens=(hidden)\n" +
                       "default\tdispatcher_decision_log=\n" +
                       "default\tdispatcher_allow_users=\n" +
                       "default\tdispatcher_allow_writers=false\n" + "default\tdispatcher_allow_matrix_users=\n" +
                       "default\tdispatcher_listen_address=0.0.0.0\n" + "default\tslot_secrets=(hidden)\n" +
                       "default\tdispatcher_allow_from=\n");

  RunResult get = fenno.run({"config", "get", "relay_url"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "http://relay.user:8080\n");
  // A prefix of relay_url is not enough: names must match in full.
  RunResult unknown = fenno.run({"config", "get", "relay"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("Error: unknown setting \"relay\""), std::string::npos) << unknown.err;
}

TEST_F(Config, HelpShowsTheEffectiveDefault) {
  systemFile("forgejo_host: git.example.org\nrepo: team/app\n");
  RunResult r = fenno.run({"ci", "logs", "--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The match includes the column spacing, so a change in the help layout breaks it as well as a
  // wrong default.
  EXPECT_NE(r.out.find("--host string         Forgejo hostname (default \"git.example.org\")"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(default \"team/app\")"), std::string::npos) << r.out;
}

TEST_F(Config, FlagThenEnvironmentThenUserFileThenSystemFile) {
  FakeSourcebot fromFlag, fromEnv, fromUser, fromSystem;
  // An empty repository list is enough for the command to succeed, whichever server it asks.
  for (FakeSourcebot* s : {&fromFlag, &fromEnv, &fromUser, &fromSystem}) s->setRepos("[]");
  fenno.setEnv("SOURCEBOT_TOKEN", "sb-token");
  auto answered = [](const FakeSourcebot& s) { return s.requests().size(); };

  // Sources are added from weakest to strongest and none is taken away, so each run has to prefer
  // the new one over those still set.
  systemFile("sourcebot_host: " + fromSystem.host() + "\n");
  ASSERT_EQ(fenno.run({"codesearch", "repos"}).exitCode, 0);
  EXPECT_EQ(answered(fromSystem), 1u);

  userFile("sourcebot_host: " + fromUser.host() + "\n");
  ASSERT_EQ(fenno.run({"codesearch", "repos"}).exitCode, 0);
  EXPECT_EQ(answered(fromUser), 1u);

  fenno.setEnv("FENNO_SOURCEBOT_HOST", fromEnv.host());
  ASSERT_EQ(fenno.run({"codesearch", "repos"}).exitCode, 0);
  EXPECT_EQ(answered(fromEnv), 1u);

  ASSERT_EQ(fenno.run({"codesearch", "repos", "--host", fromFlag.host()}).exitCode, 0);
  EXPECT_EQ(answered(fromFlag), 1u);
  // One request each from the three earlier runs: the run with the flag asked none of the weaker
  // hosts.
  EXPECT_EQ(answered(fromSystem) + answered(fromUser) + answered(fromEnv), 3u);
}

TEST_F(Config, UserFileUnderHomeWithoutXdg) {
  // Undoes what SetUp set, which leaves .config under the home directory as the place to look.
  fenno.unsetEnv("XDG_CONFIG_HOME");
  std::string path = fenno.home().write(".config/fenno/config.yml", "email_domain: bots.example.org\n");
  RunResult r = fenno.run({"config", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("file:" + path + ":1\temail_domain=bots.example.org\n"), std::string::npos) << r.out;
}

TEST_F(Config, BadFilesStopEveryCommandWithPathAndLine) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  };
  std::string path = dir.file("etc/config.yml");
  const std::vector<Case> cases = {
      {"repo: a/b\nrelay_url: [http://x\n", 0644, path + ":3: end of sequence flow not found"},
      {"repo:\n  - a/b\n", 0644, path + ":1: the value of \"repo\" must be a single value, not a list"},
      {"repo: a/b\n", 0664,
       "configuration file " + path + " is writable by other users (mode 0664); refusing to read it"},
  };
  for (const Case& c : cases) {
    systemFile(c.text);
    // Set explicitly after each write, because the mode of a newly created file depends on the
    // umask and the same path is reused by the next case.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // The second command gets its repository from a flag and still has to stop. The first list is
    // spelled out as a vector so that the type of the braced range can be deduced.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "list"}, {"issue", "view", "1", "--repo", "a/b"}}) {
      RunResult r = fenno.run(args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    }
  }
}

TEST_F(Config, UnknownKeysWarnAndTheRestApplies) {
  std::string path = userFile("forgejo_hots: typo.example.org\nrepo: team/app\nforgejo_token: s3cret\n");
  RunResult r = fenno.run({"config", "get", "repo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "team/app\n");
  // Warnings go to standard error, so the value on standard output stays usable by scripts. They
  // name the key and its line but not the value, which may be a secret.
  EXPECT_EQ(r.err, "warning: " + path + ":1: unknown setting \"forgejo_hots\" (ignored)\n" +
                       "warning: " + path + ":3: unknown setting \"forgejo_token\" (ignored)\n");
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST_F(Config, VersionFlagAndCommand) {
  RunResult flag = fenno.run({"--version"});
  RunResult cmd = fenno.run({"version"});
  ASSERT_EQ(flag.exitCode, 0) << flag.err;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(flag.out.rfind("fenno version ", 0), 0u) << flag.out;
  EXPECT_EQ(flag.out, cmd.out);
}

}  // namespace
}  // namespace fenno::test
