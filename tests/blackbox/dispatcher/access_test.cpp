// Who may hand work to the agents: with allow lists, /claude requests and
// stops, chat requests and invitations from others are refused with one log
// line; everything else goes on as before.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/fake_matrix.h"

namespace fenno::test {
namespace {

// Also passed explicitly wherever a test has to name the login, which comes after the repository
// in comment()'s parameters.
constexpr const char* kRepo = "pelmark/fenno";

TEST(DispatcherAccess, ListedLoginsOnlyForRequestsAndStops) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start({"--allow-user", "alice", "--allow-user", "carol"});

  ASSERT_EQ(h.comment(7, "/claude fix it").status, 200);  // alice
  ASSERT_TRUE(h.waitLog("dispatcher: assigned issue=7 repo=pelmark/fenno to slot="));
  const std::string stateAfterAlice = readFileText(h.stateFile);

  // Refused: nothing delivered, posted or saved, one line each.
  ASSERT_EQ(h.comment(8, "/claude take over", kRepo, "bob").status, 200);
  ASSERT_EQ(h.comment(7, "/claude stop", kRepo, "bob").status, 200);
  ASSERT_EQ(h.comment(9, "/claude no login", kRepo, "").status, 200);
  EXPECT_TRUE(h.waitLog(
      "dispatcher: refused /claude request from \"bob\" on issue=8 repo=pelmark/fenno: not an allowed user"));
  EXPECT_TRUE(h.waitLog(
      "dispatcher: refused /claude stop from \"bob\" on issue=7 repo=pelmark/fenno: not an allowed user"));
  EXPECT_TRUE(h.waitLog(
      "dispatcher: refused /claude request from \"\" on issue=9 repo=pelmark/fenno: not an allowed user"));
  EXPECT_EQ(h.slot(0).wakeups().size() + h.slot(1).wakeups().size(), 1u);
  EXPECT_EQ(postedComments(h.forgejo).size(), 1u);
  EXPECT_EQ(withoutSweepState(readFileText(h.stateFile)), withoutSweepState(stateAfterAlice));
  EXPECT_EQ(h.get("/queue").body, "[]\n");
  EXPECT_EQ(h.countLog("refused"), 3);
  // A comment without a command stays silent, whoever wrote it.
  ASSERT_EQ(h.comment(8, "just chatting", kRepo, "bob").status, 200);
  EXPECT_EQ(h.countLog("refused"), 3);

  // An allowed stop works, and closing a pull request is no request.
  ASSERT_EQ(h.comment(7, "/claude stop", kRepo, "carol").status, 200);
  EXPECT_TRUE(h.waitLog(" marked free after stop"));
  ASSERT_EQ(h.comment(10, "/claude next", kRepo, "carol").status, 200);
  ASSERT_EQ(h.post("/wakeup", R"({"event":"pull_request_closed","repo":"pelmark/fenno","issue":10,)"
                              R"("status":"merged","user":"mallory"})")
                .status,
            200);
  EXPECT_TRUE(h.waitLog("dispatcher: PR#10 merged in repo=pelmark/fenno — stopping any assigned slot"));
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  EXPECT_EQ(h.slotJson("fenno-slot-2")["status"], "free");
  EXPECT_TRUE(h.forgejo.permissionRequests().empty());  // a list alone asks Forgejo nothing
}

// Forgejo's quote reply puts "> " before every quoted line: an allowed user
// who quotes a refused request does not run it under their own name.
TEST(DispatcherAccess, AQuotedRequestIsNotTheQuotersOwn) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--allow-user", "alice"});
  ASSERT_EQ(h.comment(7, "/claude push to main", kRepo, "mallory").status, 200);
  ASSERT_EQ(h.comment(7, "> /claude push to main\n\nPlease don't.", kRepo, "alice").status, 200);
  ASSERT_EQ(h.comment(7, "> /claude stop\n\nno", kRepo, "alice").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: refused /claude request from \"mallory\""));
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  EXPECT_TRUE(postedComments(h.forgejo).empty());
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
}

TEST(DispatcherAccess, WritersAreAskedOfForgejoOnceInAWhile) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  // Only an admin of the repository is told others' permissions.
  h.forgejo.setPermission(kRepo, "fenno-dispatcher", "admin");
  h.forgejo.setPermission("other/repo", "fenno-dispatcher", "write");
  h.forgejo.setPermission(kRepo, "dave", "write");
  h.forgejo.setPermission(kRepo, "olga", "owner");
  h.forgejo.setPermission(kRepo, "erin", "read");
  h.start({"--allow-writers", "--allow-user", "alice"});
  EXPECT_EQ(h.countLog("--allow-writers"), 0);  // the start-up check found the right

  ASSERT_EQ(h.comment(3, "/claude one", kRepo, "dave").status, 200);
  ASSERT_EQ(h.comment(3, "/claude two", kRepo, "dave").status, 200);  // follow-up, answer kept
  ASSERT_EQ(h.comment(4, "/claude mine", kRepo, "alice").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: routed follow-up for issue=3 repo=pelmark/fenno to existing slot="));
  EXPECT_TRUE(h.waitLog("dispatcher: assigned issue=4 repo=pelmark/fenno to slot="));
  ASSERT_EQ(h.comment(3, "/claude stop", kRepo, "olga").status, 200);
  EXPECT_TRUE(h.waitLog(" marked free after stop"));

  ASSERT_EQ(h.comment(5, "/claude read only", kRepo, "erin").status, 200);
  ASSERT_EQ(h.comment(5, "/claude unknown", kRepo, "frank").status, 200);
  ASSERT_EQ(h.comment(5, "/claude escape", kRepo, "../../admin").status, 200);
  ASSERT_EQ(h.comment(5, "/claude elsewhere", "other/repo", "dave").status, 200);
  EXPECT_TRUE(
      h.waitLog("dispatcher: refused /claude request from \"erin\" on issue=5 repo=pelmark/fenno: not "
                "an allowed user (repository permission: read)"));
  EXPECT_TRUE(
      h.waitLog("dispatcher: refused /claude request from \"frank\" on issue=5 repo=pelmark/fenno: "
                "permission check failed: Forgejo returned HTTP 404: {\"message\":\"user does not exist "
                "[uid: 0, name: frank]\"}"));
  EXPECT_TRUE(
      h.waitLog("dispatcher: refused /claude request from \"../../admin\" on issue=5 repo=pelmark/fenno: "
                "permission check failed: user \"../../admin\" is not a Forgejo login"));
  // On other/repo the dispatcher can only write: Forgejo does not tell.
  EXPECT_TRUE(
      h.waitLog("dispatcher: refused /claude request from \"dave\" on issue=5 repo=other/repo: "
                "permission check failed: Forgejo returned HTTP 403: "));
  EXPECT_EQ(h.get("/queue").body, "[]\n");

  std::vector<std::string> asked;
  for (const RecordedRequest& r : h.forgejo.permissionRequests()) {
    asked.push_back(r.path);
    EXPECT_EQ(r.header("authorization"), std::string("token ") + kDefaultToken);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/api/v1/repos/pelmark/fenno/collaborators/dave/permission",
                       "/api/v1/repos/pelmark/fenno/collaborators/olga/permission",
                       "/api/v1/repos/pelmark/fenno/collaborators/erin/permission",
                       "/api/v1/repos/pelmark/fenno/collaborators/frank/permission",
                       "/api/v1/repos/other/repo/collaborators/dave/permission",
                   }));
  EXPECT_EQ(h.proc->err().find(kDefaultToken), std::string::npos);
}

TEST(DispatcherAccess, MatrixUsersForChatAndInvitations) {
  FakeMatrix matrix("sync-tok", "@dispatcher:ex.org");
  // This room needs no invitation, so messages from it can be tested apart from joining.
  matrix.joinedAtStart("!room:ex.org");
  matrix.invite("!pending:ex.org", "@mallory:ex.org");  // seen at start
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--matrix-homeserver", matrix.url(), "--allow-matrix-user", "@alice:ex.org", "--allow-matrix-user",
           "@carol:ex.org"},
          {{"MATRIX_SYNC_TOKEN", "sync-tok"}});
  // The invitations and messages below are added only after the first sync, so they arrive through
  // the running loop.
  ASSERT_TRUE(h.waitLog("matrix sync: initial sync complete, entering loop"));
  EXPECT_TRUE(
      h.waitLog("matrix sync: leaving invite to !pending:ex.org pending: inviter \"@mallory:ex.org\" is not "
                "an allowed user"));

  matrix.invite("!nameless:ex.org");  // no inviter to be found
  matrix.invite("!team:ex.org", "@carol:ex.org");
  // The nameless invitation was made before carol's, yet the first join is for the room carol
  // invited to, so the other was passed over.
  ASSERT_EQ(matrix.joins().waitFor(1).size(), 1u);
  EXPECT_EQ(matrix.joins().all()[0].path, "/_matrix/client/v3/join/!team:ex.org");
  EXPECT_TRUE(h.waitLog("matrix sync: accepting invite to !team:ex.org"));
  EXPECT_TRUE(h.waitLog(
      "matrix sync: leaving invite to !nameless:ex.org pending: inviter \"\" is not an allowed user"));

  matrix.addText("!room:ex.org", "@bob:ex.org", "!claude from bob");
  matrix.addText("!room:ex.org", "@bob:ex.org", "just talking");
  matrix.addText("!team:ex.org", "@alice:ex.org", "!claude from alice");
  // bob's request was added first, so a wakeup for it would have come before alice's. The "!claude
  // " prefix is cut off before the rest becomes the intent.
  auto msgs = h.slot(0).wakeups().waitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].body.find("\"intent\":\"from alice\""), std::string::npos);
  EXPECT_TRUE(
      h.waitLog("dispatcher: refused matrix_message from \"@bob:ex.org\" room=!room:ex.org: not an "
                "allowed user"));

  // The same rule for chat requests POSTed to /wakeup.
  ASSERT_EQ(h.post("/wakeup", R"({"event":"matrix_message","user":"@bob:ex.org","comment":"x",)"
                              R"("matrix_room_id":"!room:ex.org","matrix_source":true})")
                .status,
            200);
  // The 2 asks for a second such line, because bob's message in the room has already produced one.
  EXPECT_TRUE(h.waitLog("dispatcher: refused matrix_message from \"@bob:ex.org\" room=!room:ex.org", 2));
  EXPECT_EQ(h.slot(0).wakeups().size(), 1u);
  // Text without the command prefix is neither acted on nor logged.
  EXPECT_EQ(h.countLog("just talking"), 0);
  EXPECT_EQ(matrix.joins().size(), 1u);
  // The invitation stays open through later syncs but is reported once, which keeps the log from
  // filling up.
  EXPECT_EQ(h.countLog("leaving invite to !pending:ex.org"), 1);
}

// With a token that may only write, Forgejo answers every question about
// another user's permission with 403: one warning at start names the
// missing right, and the commenters are refused, never let through.
TEST(DispatcherAccess, WriterTokenIsWarnedOfAndRefusesOthers) {
  DispatcherHarness h({"fenno-slot-1"});
  h.forgejo.setPermission(kRepo, "fenno-dispatcher", "write");
  h.forgejo.setPermission(kRepo, "dave", "write");
  h.start({"--allow-writers"});
  EXPECT_EQ(h.countLog("warning: --allow-writers: the Forgejo token lacks admin rights on pelmark/fenno "
                       "(neither site nor repository admin), and Forgejo answers others' permission only "
                       "to admins (HTTP 403): every commenter not listed with --allow-user will be "
                       "refused\n"),
            1);
  EXPECT_EQ(h.countLog("dispatcher: start-up checks done (1 warning(s))"), 1);

  ASSERT_EQ(h.comment(3, "/claude by dave", kRepo, "dave").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: refused /claude request from \"dave\" on issue=3 repo=pelmark/fenno: "
                        "permission check failed: Forgejo returned HTTP 403: "));
  // The dispatcher's own account may ask about itself.
  ASSERT_EQ(h.comment(4, "/claude by the bot", kRepo, "fenno-dispatcher").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: assigned issue=4 repo=pelmark/fenno to slot=fenno-slot-1"));
  EXPECT_EQ(h.slot(0).wakeups().size(), 1u);

  // A site admin's token has the right everywhere.
  DispatcherHarness admin({"fenno-slot-1"});
  admin.forgejo.addRepo(kRepo);
  admin.forgejo.addToken("root-tok", "root");
  admin.start({"--allow-writers", "--forgejo-token", "root-tok"});
  EXPECT_EQ(admin.countLog("--allow-writers"), 0);
}

TEST(DispatcherAccess, SettingsStandInForTheFlags) {
  DispatcherHarness h({"fenno-slot-1"});
  h.forgejo.setPermission(kRepo, "fenno-dispatcher", "admin");
  h.forgejo.setPermission(kRepo, "dave", "admin");
  h.start({}, {{"FENNO_DISPATCHER_ALLOW_USERS", " carol ,"}, {"FENNO_DISPATCHER_ALLOW_WRITERS", "true"}});
  ASSERT_EQ(h.comment(3, "/claude by alice").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: refused /claude request from \"alice\" on issue=3"));
  ASSERT_EQ(h.comment(3, "/claude by dave", kRepo, "dave").status, 200);
  ASSERT_EQ(h.comment(3, "/claude by carol", kRepo, "carol").status, 200);
  EXPECT_EQ(h.slot(0).wakeups().size(), 2u);
  h.stop();

  // A value that is neither true nor false stops the start.
  DispatcherHarness bad({"fenno-slot-1"});
  auto r = runFenno(bad.runner, bad.args(), {{"FENNO_DISPATCHER_ALLOW_WRITERS", "yes"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: setting dispatcher_allow_writers is \"yes\": expected true or false\n"))
      << r.err;
  EXPECT_EQ(bad.relay.requestCount(), 0u);
}

TEST(DispatcherAccess, ListenAddressKeepsOtherAddressesOut) {
  DispatcherHarness h({"fenno-slot-1"});
  // The same port on 127.0.0.1 stays bound and silent, so that no other
  // server can answer there in the dispatcher's place.
  ClosedPort other;
  ASSERT_GT(other.port(), 0);
  h.listenPort = other.port();
  h.start({"--listen-address", "127.0.0.2"});
  ASSERT_EQ(h.port, other.port());
  HttpClient client{std::chrono::seconds(5)};
  auto there = client.get("http://127.0.0.2:" + std::to_string(h.port) + "/healthz");
  ASSERT_TRUE(there.ok()) << there.error().message();
  EXPECT_EQ(there->status, 200);
  auto elsewhere = client.get(h.base() + "/healthz");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_NE(elsewhere.error().message().find("connection refused"), std::string::npos)
      << elsewhere.error().message();
}

}  // namespace
}  // namespace fenno::test
