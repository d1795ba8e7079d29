/*
 * Runs "fenno keycloak add-user" with a stub kubectl found through PATH and checks which words
 * reach kubectl and the kcadm tool behind it. The command makes one kubectl exec call whose last
 * word is a bash script; the script logs in first and then creates the user. The stub records both
 * levels, so the tests can tell what fenno passed on from what the shell made of it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "provision_helpers.h"
#include "support/process_runner.h"
#include "support/stub_kubectl.h"
#include "support/temp_dir.h"

namespace fenno::test {
namespace {

class KeycloakAddUser : public ::testing::Test {
 protected:
  RunResult addUser(std::vector<std::string> extra) {
    std::vector<std::string> args = {"keycloak", "add-user"};
    args.insert(args.end(), extra.begin(), extra.end());
    // getenv gives null when PATH is not set, and a std::string must not be built from null.
    const char* path = std::getenv("PATH");
    return fenno.run(args, RunOptions{{{"PATH", kubectl.pathWith(path ? path : "")}}});
  }

  StubKubectl kubectl;
  FennoRunner fenno;
};

// Login and create name the same config file, since the session stored by the first is what the
// second uses.
std::vector<std::string> kcLogin(const std::string& password) {
  return {"config", "credentials", "--config", "/tmp/kcadm.config", "--server", "http://localhost:8080", "--realm",
          "master", "--user", "keycloak", "--password", password};
}

// The email address serves as the user name too.
std::vector<std::string> kcCreate(const std::string& realm, const std::string& email, const std::string& first,
                                  const std::string& last) {
  return {"create", "users", "--config", "/tmp/kcadm.config", "-r", realm, "-s", "email=" + email, "-s",
          "username=" + email, "-s", "enabled=true", "-s", "emailVerified=true", "-s", "firstName=" + first, "-s",
          "lastName=" + last};
}

// The values hold quotes, blanks, a backtick command, $HOME, $(...) and a backslash. One missed
// quote in the script would split or expand a value, and the recorded words would differ.
TEST_F(KeycloakAddUser, HostileValuesArriveAsLiteralWords) {
  const std::string email = "o'hara+$HOME@example.com";
  const std::string first = "Mary Ann `id` $(echo hi)";
  const std::string last = "O'Brien; rm -rf / \"q\" \\ * && echo ''";
  const std::string podPassword = "p@ss w0rd'\"$x";
  kubectl.setPodPassword(podPassword);

  RunResult r = addUser({"--email", email, "--first-name", first, "--last-name", last, "--realm", "my realm",
                         "--namespace", "kc", "--workload", "pod/keycloak-0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Seven fixed words and the script, which is word 7 counted from zero.
  ASSERT_EQ(calls[0].size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 7),
            (std::vector<std::string>{"-n", "kc", "exec", "pod/keycloak-0", "--", "bash", "-c"}));
  // The password is referenced for the pod's shell, never carried.
  EXPECT_NE(calls[0][7].find("--password \"$KEYCLOAK_ADMIN_PASSWORD\""), std::string::npos);
  EXPECT_EQ(calls[0][7].find(podPassword), std::string::npos);
  // The stub numbers its calls from 1, while the calls vector starts at 0. The signal mask is all
  // zeros, so kubectl starts with no signal blocked.
  EXPECT_EQ(kubectl.stdinOf(1), "/dev/null");
  EXPECT_EQ(kubectl.blockedSignalsOf(1), "0000000000000000");

  EXPECT_EQ(kubectl.kcadmCalls(), (std::vector<std::vector<std::string>>{
                                      kcLogin(podPassword), kcCreate("my realm", email, first, last)}));
  EXPECT_EQ(r.out,
            "Logging into http://localhost:8080 as user keycloak of realm master\n"
            "Created new user with id 'u-2'\n"
            "user " + email + " created in realm my realm\n");
}

// Names that are not given are still sent, as "firstName=" and "lastName=" with nothing after the
// sign.
TEST_F(KeycloakAddUser, OnlyEmailGivesEmptyNamesAndDefaults) {
  kubectl.setPodPassword("secret");
  RunResult r = addUser({"--email", "jane@example.com"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 4),
            (std::vector<std::string>{"-n", "authentication", "exec", "statefulset/keycloak"}));
  EXPECT_EQ(kubectl.kcadmCalls(), (std::vector<std::vector<std::string>>{
                                      kcLogin("secret"), kcCreate("kube", "jane@example.com", "", "")}));
  // Earlier lines contain "user " as well, for example "as user keycloak", so the search runs from
  // the end to find the closing line.
  EXPECT_EQ(r.out.substr(r.out.rfind("user ")), "user jane@example.com created in realm kube\n");
}

TEST_F(KeycloakAddUser, RefusedLoginStopsBeforeCreate) {
  kubectl.failKcadmLogin();
  RunResult r = addUser({"--email", "jane@example.com"});
  EXPECT_EQ(r.exitCode, 1);
  // The one recorded call is the login; a second would mean that the create ran without a session.
  EXPECT_EQ(kubectl.kcadmCalls().size(), 1u);
  EXPECT_EQ(r.out, "");
  // The admin tool's own message comes first, then the error.
  auto toolMsg = r.err.find("Invalid user credentials [invalid_grant]\n");
  auto errMsg = r.err.find("Error: kubectl exec failed: exit status 1\n");
  ASSERT_NE(toolMsg, std::string::npos) << r.err;
  ASSERT_NE(errMsg, std::string::npos) << r.err;
  EXPECT_LT(toolMsg, errMsg);
}

TEST_F(KeycloakAddUser, NothingStartsWithoutEmailOrKubectl) {
  expectProvisionFailure(addUser({"--first-name", "Jane"}), "--email is required");
  EXPECT_TRUE(kubectl.calls().empty());

  // Does not go through addUser, which would put the stub on PATH. An empty directory as the whole
  // PATH makes sure that no installed kubectl is found either.
  TempDir empty;
  RunResult r = fenno.run({"keycloak", "add-user", "--email", "jane@example.com"}, RunOptions{{{"PATH", empty.path()}}});
  expectProvisionFailure(r, "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace fenno::test
