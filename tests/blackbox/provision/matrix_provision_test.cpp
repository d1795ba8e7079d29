/*
 * Runs the matrix provision command against a stub kubectl found through PATH, and checks what a
 * user would see: the kubectl calls, standard output, error text and the saved credentials file.
 * The fixture holds the stub and the runner, and its provision method joins them by putting the
 * stub on the PATH of the run. The stub answers from one default script, which single tests
 * override by call number to make a chosen step fail. The small helpers build the expected command
 * lines and table rows, so a change of the format is made in one place.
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

// MAS as the stub plays it: claude-tmv-2 exists already; tokens come amid
// log noise, the first one counting.
constexpr const char* masDefaultBody = R"(
case "$*" in
  *"register-user --yes --no-admin --display-name "*" claude-tmv-2")
    echo "INFO mas_cli::commands::manage: registering"; echo "Error: User already exists" >&2; exit 1;;
  *register-user*) echo "INFO User registered"; exit 0;;
  *"issue-compatibility-token claude-tmv-1")
    printf '2024-05-01T10:00:00Z  INFO mas_cli: Issued token\n  compat_access_token=mct_aaaaTOKEN1_x1y2z3, also mct_second_ignored\n'
    exit 0;;
  *issue-compatibility-token*) u="${@: -1}"; echo "token: mct_${u//-/_}_T"; exit 0;;
esac
)";

// The argument list expected for one mas-cli call, without the program name. Only the namespace
// and the tail vary, so an unexpected extra flag or another order fails the comparison.
std::vector<std::string> masCall(const std::string& ns, std::vector<std::string> tail) {
  std::vector<std::string> argv = {"exec", "-n", ns, "deployment/matrix-matrix-authentication-service", "--", "mas-cli",
                                   "manage"};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

// Columns are padded to 20, 20, 8 and 45 with one space between them, so a token starts at offset
// 97. The token is not padded, so a row has no trailing spaces. A value wider than its column is
// kept whole and shifts the rest of the row.
std::string mpRow(const std::string& slot, const std::string& user, const std::string& created,
                  const std::string& mxid, const std::string& token) {
  return provisionPad(slot, 20) + " " + provisionPad(user, 20) + " " + provisionPad(created, 8) + " " +
         provisionPad(mxid, 45) + " " + token + "\n";
}

// The heading goes through mpRow so that it lines up with the data rows. The rule below it is a
// fixed 120 dashes, whatever the length of the rows.
std::string mpHead() { return mpRow("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN") + std::string(120, '-') + "\n"; }

// Googletest builds a new fixture for each test, so a test starts with its own stub and runner.
// Runs within one test share the runner's home directory.
class MatrixProvision : public ::testing::Test {
 protected:
  void SetUp() override { kubectl.setDefaultBody(masDefaultBody); }
  RunResult provision(std::vector<std::string> extra) {
    std::vector<std::string> args = {"matrix", "provision"};
    args.insert(args.end(), extra.begin(), extra.end());
    // getenv returns null when PATH is unset, and a std::string must not be built from null, hence
    // the fallback to "" in the next line.
    const char* path = std::getenv("PATH");
    return fenno.run(args, RunOptions{{{"PATH", kubectl.pathWith(path ? path : "")}}});
  }

  StubKubectl kubectl;
  FennoRunner fenno;
};

// Covers a full run in its order: each slot is registered and then gets its token, and the
// dispatcher comes last. The stub reports claude-tmv-2 as existing, which must not stop the run:
// its row says "no" under CREATED, but a token is still issued for it.
TEST_F(MatrixProvision, SlotsThenDispatcherTableAndSave) {
  // The entry already in the file shows that saving merges: the forgejo fields of fenno-slot-1
  // must still be there next to the new matrix fields.
  fenno.home().write(".config/fenno/credentials.json",
                     R"({"fenno-slot-1": {"forgejo_token": "ft", "forgejo_username": "claude-tmv-1"}})");
  RunResult r = provision({"--operator", "tmv", "--slot", "fenno-slot-1", "--slot", "fenno-slot-2", "--dispatcher",
                           "--homeserver", "https://chat.test", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The stub writes "User already exists" to its standard error for claude-tmv-2; a handled case
  // like this must leave no trace in the command's own error output.
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(kubectl.calls(),
            (std::vector<std::vector<std::string>>{
                masCall("matrix", {"register-user", "--yes", "--no-admin", "--display-name", "Claude TMV-1", "claude-tmv-1"}),
                masCall("matrix", {"issue-compatibility-token", "claude-tmv-1"}),
                masCall("matrix", {"register-user", "--yes", "--no-admin", "--display-name", "Claude TMV-2", "claude-tmv-2"}),
                masCall("matrix", {"issue-compatibility-token", "claude-tmv-2"}),
                masCall("matrix", {"register-user", "--yes", "--no-admin", "--display-name", "Claude TMV Dispatcher",
                                   "claude-tmv-dispatcher"}),
                masCall("matrix", {"issue-compatibility-token", "claude-tmv-dispatcher"}),
            }));
  // No input attached, and no signal left blocked, so Ctrl-C reaches kubectl.
  for (int call = 1; call <= 6; ++call) {
    EXPECT_EQ(kubectl.stdinOf(call), "/dev/null") << call;
    EXPECT_EQ(kubectl.blockedSignalsOf(call), "0000000000000000") << call;
  }

  EXPECT_EQ(r.out, mpHead() +
                       mpRow("fenno-slot-1", "claude-tmv-1", "yes", "@claude-tmv-1:chat.test", "mct_aaaaTOKEN1_x1y2z3") +
                       mpRow("fenno-slot-2", "claude-tmv-2", "no", "@claude-tmv-2:chat.test", "mct_claude_tmv_2_T") +
                       mpRow("fenno-dispatcher", "claude-tmv-dispatcher", "yes", "@claude-tmv-dispatcher:chat.test",
                             "mct_claude_tmv_dispatcher_T"));

  // The whole file is compared, so indentation, the final newline and the order count too. The
  // dispatcher is provisioned last but stands first, because the slots are expected in sorted
  // order.
  EXPECT_EQ(fenno.home().read(".config/fenno/credentials.json"),
            "{\n"
            "  \"fenno-dispatcher\": {\n"
            "    \"matrix_token\": \"mct_claude_tmv_dispatcher_T\",\n"
            "    \"matrix_mxid\": \"@claude-tmv-dispatcher:chat.test\"\n"
            "  },\n"
            "  \"fenno-slot-1\": {\n"
            "    \"forgejo_token\": \"ft\",\n"
            "    \"forgejo_username\": \"claude-tmv-1\",\n"
            "    \"matrix_token\": \"mct_aaaaTOKEN1_x1y2z3\",\n"
            "    \"matrix_mxid\": \"@claude-tmv-1:chat.test\"\n"
            "  },\n"
            "  \"fenno-slot-2\": {\n"
            "    \"matrix_token\": \"mct_claude_tmv_2_T\",\n"
            "    \"matrix_mxid\": \"@claude-tmv-2:chat.test\"\n"
            "  }\n"
            "}\n");
}

// Without --operator, names derive from the slot alone: "scratch" becomes the user scratch-bot
// with the display name "Claude (scratch)".
TEST_F(MatrixProvision, LegacyNamesJsonAndOtherFormats) {
  RunResult r = provision({"--slot", "fenno-slot-1", "--slot", "scratch", "--namespace", "mx", "--homeserver",
                           "http://chat.test/", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Each slot takes two calls, so the registrations are at indexes 0 and 2 and the token calls at
  // 1 and 3.
  EXPECT_EQ(kubectl.calls().at(0), masCall("mx", {"register-user", "--yes", "--no-admin", "--display-name",
                                                   "Claude (fenno-slot-1)", "fenno-slot-1-bot"}));
  EXPECT_EQ(kubectl.calls().at(2), masCall("mx", {"register-user", "--yes", "--no-admin", "--display-name",
                                                   "Claude (scratch)", "scratch-bot"}));
  // The trailing "/" of --homeserver stays part of the user ID.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n    \"slot\": \"fenno-slot-1\",\n    \"username\": \"fenno-slot-1-bot\",\n"
            "    \"mxid\": \"@fenno-slot-1-bot:chat.test/\",\n    \"token\": \"mct_fenno_slot_1_bot_T\",\n"
            "    \"created\": true\n  },\n"
            "  {\n    \"slot\": \"scratch\",\n    \"username\": \"scratch-bot\",\n"
            "    \"mxid\": \"@scratch-bot:chat.test/\",\n    \"token\": \"mct_scratch_bot_T\",\n"
            "    \"created\": true\n  }\n"
            "]\n");

  // The format "shell" is expected to print the same table as a run without --format. With an
  // operator, a slot name without a number is kept whole: "scratch" gives claude-tmv-scratch.
  RunResult shell = provision({"--operator", "tmv", "--slot", "scratch", "--homeserver", "chat.test", "--format", "shell"});
  ASSERT_EQ(shell.exitCode, 0) << shell.err;
  EXPECT_EQ(shell.out, mpHead() + mpRow("scratch", "claude-tmv-scratch", "yes", "@claude-tmv-scratch:chat.test",
                                        "mct_claude_tmv_scratch_T"));
}

// No slot is needed when the dispatcher is asked for, and no credentials file exists beforehand,
// so --save has to create it.
TEST_F(MatrixProvision, DispatcherAlone) {
  RunResult r = provision({"--dispatcher", "--operator", "ops", "--homeserver", "chat.test", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A fatal check, because the next line indexes the list without a bounds check.
  ASSERT_EQ(kubectl.calls().size(), 2u);
  EXPECT_EQ(kubectl.calls()[0], masCall("matrix", {"register-user", "--yes", "--no-admin", "--display-name",
                                                   "Claude OPS Dispatcher", "claude-ops-dispatcher"}));
  EXPECT_EQ(fenno.home().read(".config/fenno/credentials.json"),
            "{\n  \"fenno-dispatcher\": {\n    \"matrix_token\": \"mct_claude_ops_dispatcher_T\",\n"
            "    \"matrix_mxid\": \"@claude-ops-dispatcher:chat.test\"\n  }\n}\n");
}

TEST_F(MatrixProvision, FailuresStopWithTheirMessage) {
  // One failing run. The cases cover both steps of a slot and the dispatcher. A failed token
  // command must not yield a token even if its output contains one, and "User exists elsewhere"
  // must not pass for an existing account.
  struct Case {
    const char* name;
    // Calls are numbered from 1 and the others use the default body. One slot uses calls 1 and 2,
    // so a body for call 3 hits the dispatcher's registration.
    std::vector<std::pair<int, std::string>> bodies;  // per call number
    std::vector<std::string> args;
    // Where kubectl ran, its output follows the summary line, standard output and error
    // interleaved as written and trimmed at the ends.
    std::string message;
    // Shows where the run stopped: 0 means that the arguments were rejected before kubectl was
    // started.
    std::size_t calls;
  } cases[] = {
      {"nothing to provision", {}, {"--operator", "tmv"}, "at least one --slot or --dispatcher is required", 0},
      {"dispatcher without operator", {}, {"--dispatcher", "--slot", "fenno-slot-1"}, "--dispatcher requires --operator", 0},
      {"register fails, output kept in order",
       {{1, "echo out-a; echo err-b >&2; echo out-c; echo User exists elsewhere >&2; exit 2"}},
       {"--operator", "tmv", "--slot", "fenno-slot-1"},
       "slot fenno-slot-1: register \"claude-tmv-1\": register-user \"claude-tmv-1\": exit status 2\n"
       "out-a\nerr-b\nout-c\nUser exists elsewhere",
       1},
      {"token command fails",
       {{2, "echo mct_not_this_one; echo 'Error: no such user' >&2; exit 1"}},
       {"--operator", "tmv", "--slot", "fenno-slot-1"},
       "slot fenno-slot-1: issue token for \"claude-tmv-1\": issue-compatibility-token \"claude-tmv-1\": exit status 1\n"
       "mct_not_this_one\nError: no such user",
       2},
      {"no token in output",
       {{2, "echo '  issued: mat_wrong_kind  '"}},
       {"--operator", "tmv", "--slot", "fenno-slot-1"},
       "slot fenno-slot-1: issue token for \"claude-tmv-1\": issue-compatibility-token \"claude-tmv-1\": no mct_ token "
       "in output:\nissued: mat_wrong_kind",
       2},
      {"dispatcher fails after the slots",
       {{3, "echo boom; exit 1"}},
       {"--operator", "tmv", "--slot", "fenno-slot-1", "--dispatcher"},
       "dispatcher: register \"claude-tmv-dispatcher\": register-user \"claude-tmv-dispatcher\": exit status 1\nboom",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own stub, as call numbers and counts must start afresh. The runner is
    // shared, which lets the check after the loop read what the last case saved.
    StubKubectl own;
    own.setDefaultBody(masDefaultBody);
    for (const auto& [call, body] : c.bodies) own.setBody(call, body);
    std::vector<std::string> args = {"matrix", "provision", "--save"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const char* path = std::getenv("PATH");
    RunResult r = fenno.run(args, RunOptions{{{"PATH", own.pathWith(path ? path : "")}}});
    // The helper also wants exit code 1, whatever status kubectl had, and empty standard output.
    // So the dispatcher case prints no table although its slot succeeded.
    expectProvisionFailure(r, c.message);
    EXPECT_EQ(own.calls().size(), c.calls);
  }
  // The slot before the failing dispatcher was saved.
  EXPECT_NE(fenno.home().read(".config/fenno/credentials.json").find("\"fenno-slot-1\""), std::string::npos);
}

TEST_F(MatrixProvision, MissingKubectl) {
  // PATH holds nothing but an empty directory, so a kubectl installed on the test machine cannot
  // be found.
  TempDir empty;
  RunResult r = fenno.run({"matrix", "provision", "--operator", "tmv", "--slot", "fenno-slot-1"},
                          RunOptions{{{"PATH", empty.path()}}});
  // The message ends in a newline because the command's output, empty here, would follow it. The
  // helper adds one more, so the error text must end in two.
  expectProvisionFailure(r, "slot fenno-slot-1: register \"claude-tmv-1\": register-user \"claude-tmv-1\": exec: "
                            "\"kubectl\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace fenno::test
