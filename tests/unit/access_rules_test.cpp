// Who may hand work to the agents: commenters, chat senders, inviters, and
// the peers that may read a listener's pending notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/peer_address.h"
#include "net/peer_owner.h"
#include "support/temp_dir.h"
#include "support/fenno_process.h"
#include "dispatcher/authorize.h"
#include "matrix/access.h"

namespace fenno {
namespace {

// The comparison is exact, so case and stray spaces count: "Write" and "write " are refused just
// like "read". The streamed word tells which entry of the loop failed.
TEST(PermissionGrantsWrite, OnlyPushingPermissions) {
  for (const char* yes : {"write", "admin", "owner"}) EXPECT_TRUE(permissionGrantsWrite(yes)) << yes;
  for (const char* no : {"read", "none", "", "Write", "ADMIN", "write "})
    EXPECT_FALSE(permissionGrantsWrite(no)) << no;
}

// Repository and login become path segments of the URL, so anything that could change its shape
// has to be refused before it is built. "a/../../admin" would climb out of the collaborators path,
// "bob?x=1" would start a query and "bob%2f" carries an encoded slash. Dots, dashes and
// underscores inside a name are fine, but ".." alone is not.
TEST(PermissionURL, OnlyPlainNamesReachTheURL) {
  auto ok = permissionURL("https://git.ex", "o/n", "al.ice_-1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "https://git.ex/api/v1/repos/o/n/collaborators/al.ice_-1/permission");

  // In each row just one of the two parts is bad, so the expected message also proves which check
  // refused it.
  struct Bad {
    const char* repo;
    const char* login;
    const char* error;
  };
  const Bad cases[] = {
      {"o/n", "", "user \"\" is not a Forgejo login"},
      {"o/n", "..", "user \"..\" is not a Forgejo login"},
      {"o/n", "a/../../admin", "user \"a/../../admin\" is not a Forgejo login"},
      {"o/n", "bob?x=1", "user \"bob?x=1\" is not a Forgejo login"},
      {"o/n", "@bob:ex.org", "user \"@bob:ex.org\" is not a Forgejo login"},
      {"o/n", "bob%2f", "user \"bob%2f\" is not a Forgejo login"},
      {"", "bob", "repo \"\" is not an owner/name pair"},
      {"o/n/x", "bob", "repo \"o/n/x\" is not an owner/name pair"},
  };
  for (const Bad& c : cases) {
    auto got = permissionURL("https://git.ex", c.repo, c.login);
    // Stops here when a bad pair is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(got.ok()) << c.repo << " " << c.login;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A permission source that counts its calls, and a clock the test moves.
struct AuthorizerFixture {
  std::map<std::string, std::string> permissions;  // login -> answer; absent: failure
  // One "repo login" entry per lookup, in call order. An answer given from memory adds nothing,
  // which is how the tests tell a kept answer from a fresh one.
  std::vector<std::string> asked;
  // Starts at the clock's zero and moves only when a test adds to it, so expiry is tested without
  // sleeping.
  std::chrono::steady_clock::time_point now{};

  // Both callbacks hold a pointer to this fixture, so it must outlive the authorizer and stay
  // where it is. In return, changes to permissions or now after this call are seen at the next
  // check.
  CommenterAuthorizer make(std::set<std::string> users, bool writers) {
    return CommenterAuthorizer(
        std::move(users), writers,
        [this](const std::string& repo, const std::string& login) -> Result<std::string> {
          // Recorded before the lookup can fail, so failed questions are counted too.
          asked.push_back(repo + " " + login);
          auto it = permissions.find(login);
          // An unknown login is an error and not an empty permission. That keeps "permission check
          // failed" apart from a successful answer of "none".
          if (it == permissions.end()) return makeError("Forgejo returned HTTP 403: forbidden");
          return it->second;
        },
        [this] { return now; });
  }
};

// With no users and writers off, everyone passes. A listed user passes without a lookup even when
// writers is on; the permission is asked for only when the list has not settled the matter. For
// example, "reader" with an empty list and writers on costs one lookup, gets "read" and is refused
// with that permission in the reason.
TEST(CommenterAuthorizer, DecisionsTable) {
  struct Case {
    std::set<std::string> users;
    bool writers;
    const char* login;
    bool allowed;
    const char* reason;
    bool asks;
  };
  const Case cases[] = {
      {{}, false, "anyone", true, "", false},
      {{"alice"}, false, "alice", true, "", false},
      {{"alice"}, false, "Alice", false, "not an allowed user", false},
      {{"alice"}, false, "", false, "not an allowed user", false},
      {{"alice"}, true, "alice", true, "", false},
      {{}, true, "writer", true, "", true},
      {{}, true, "admin", true, "", true},
      {{}, true, "reader", false, "not an allowed user (repository permission: read)", true},
      {{"alice"}, true, "nobody", false, "not an allowed user (repository permission: none)", true},
      {{}, true, "stranger", false, "permission check failed: Forgejo returned HTTP 403: forbidden", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    // A new fixture and authorizer for each row, so that no answer or count carries over from the
    // row before.
    AuthorizerFixture f;
    f.permissions = {{"writer", "write"}, {"admin", "owner"}, {"reader", "read"}, {"nobody", "none"}};
    auto auth = f.make(c.users, c.writers);
    auto d = auth.check("o/n", c.login);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(f.asked.size(), c.asks ? 1u : 0u);
  }
}

TEST(CommenterAuthorizer, AnswersAreKeptForAWhilePerRepositoryAndLogin) {
  AuthorizerFixture f;
  f.permissions = {{"bob", "write"}, {"eve", "read"}};
  auto auth = f.make({}, true);
  EXPECT_TRUE(auth.check("o/n", "bob").allowed);
  EXPECT_FALSE(auth.check("o/n", "eve").allowed);
  // One second short of the lifetime, both answers still come from memory, the refusal as well as
  // the grant.
  f.now += CommenterAuthorizer::answerLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(auth.check("o/n", "bob").allowed);
  EXPECT_FALSE(auth.check("o/n", "eve").allowed);
  EXPECT_EQ(f.asked, (std::vector<std::string>{"o/n bob", "o/n eve"}));

  // Another repository is another question; an expired answer is asked again.
  EXPECT_TRUE(auth.check("o/other", "bob").allowed);
  // The remembered refusal is now out of date, so only a new lookup can let eve in.
  f.permissions["eve"] = "write";
  // This brings the age of the first answers to exactly answerLifetime, which already counts as
  // expired.
  f.now += std::chrono::seconds(1);
  EXPECT_TRUE(auth.check("o/n", "eve").allowed);
  // Two first questions, one for o/other and one for eve after expiry make four.
  EXPECT_EQ(f.asked.size(), 4u);
}

// The clock stands still between the two checks, so the second lookup shows that a failure is not
// remembered. Otherwise a brief outage would lock a user out for the whole lifetime.
TEST(CommenterAuthorizer, FailedChecksAreAskedAgain) {
  AuthorizerFixture f;
  auto auth = f.make({}, true);
  EXPECT_FALSE(auth.check("o/n", "bob").allowed);
  f.permissions["bob"] = "admin";
  EXPECT_TRUE(auth.check("o/n", "bob").allowed);
  EXPECT_EQ(f.asked.size(), 2u);
}

TEST(IsLoopbackPeer, Table) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},  {"127.255.1.2:1", true}, {"[::1]:80", true}, {"[::ffff:127.0.0.1]:80", true},
      {"192.0.2.1:5000", false}, {"10.0.0.1:1", false},   {"[::]:80", false}, {"[::ffff:10.0.0.1]:1", false},
      {"[fe80::1]:1", false},    {"128.0.0.1:1", false},  {"", false},        {"localhost:80", false},
      {"[::1:80", false},        {"0.0.0.0:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackPeer(c.addr), c.loopback) << c.addr;
}

// The kernel's tables as a little-endian host prints them: 127.0.0.1 is
// 0100007F, ::1 is 00000000000000000000000001000000, ports in hex.
TEST(LoopbackPeerOwner, FindsTheClientSocketOfTheConnection) {
  // Takes the place of the directory with the kernel's tables, which loopbackPeerOwner receives as
  // its last argument.
  test::TempDir dir;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Port 4E1F is 19999 and D431 is 54321. Rows 1 and 2 are the two ends of one connection, with
  // local and remote swapped; the client is the row whose local address is the peer's. Matching
  // the wrong end would report user 1000, the listener's own, in place of 1001.
  test::writeFileText(dir.file("tcp"),
                      head +
                          // the listening socket and our own end of each connection
                          "   0: 00000000:4E1F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n"
                          "   1: 0100007F:4E1F 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 2\n"
                          // the clients: one of user 1001, one to another port
                          "   2: 0100007F:D431 0100007F:4E1F 01 00000000:00000000 00:00000000 00000000  1001 0 3\n"
                          "   3: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002 0 4\n"
                          "   4: 0100007F:D433 0100007F:4E1F 01 00000000:00000000 00:00000000 00000000     0 0 5\n");
  test::writeFileText(dir.file("tcp6"),
                      head + "   0: 00000000000000000000000001000000:D434 00000000000000000000000001000000:4E1F 01 "
                             "00000000:00000000 00:00000000 00000000  1003 0 6\n");
  struct Case {
    const char* peer;
    // Signed, so that "not found" stays apart from user 0, which is a real owner in the second
    // case.
    long long owner;  // -1: not found
  };
  const Case cases[] = {
      {"127.0.0.1:54321", 1001},
      {"127.0.0.1:54323", 0},
      {"[::1]:54324", 1003},
      {"[::ffff:127.0.0.1]:54321", 1001},  // an IPv4 client of a dual-stack socket
      {"127.0.0.1:54322", -1},             // connected to another port
      {"127.0.0.1:1", -1},
      {"127.0.0.1", -1},
      {"x:54321", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // The listener's port is part of the match: 54322 is in the table, but its remote port is 1F90
    // (8080), so it has no owner here.
    auto owner = loopbackPeerOwner(c.peer, 0x4E1F, dir.path());
    if (c.owner < 0) {
      EXPECT_FALSE(owner.ok());
    } else {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(static_cast<long long>(*owner), c.owner);
    }
  }
}

// An empty list admits everyone, while a list with entries matches whole IDs with case. The
// inviter is the sender of a membership event whose state_key is our own ID and whose membership
// is "invite".
TEST(MatrixAccess, AllowListAndInviter) {
  EXPECT_TRUE(matrixUserAllowed({}, "@anyone:ex.org"));
  EXPECT_TRUE(matrixUserAllowed({"@a:ex.org"}, "@a:ex.org"));
  EXPECT_FALSE(matrixUserAllowed({"@a:ex.org"}, "@A:ex.org"));
  EXPECT_FALSE(matrixUserAllowed({"@a:ex.org"}, ""));

  const std::string me = "@bot:ex.org";
  struct Case {
    const char* room;
    // Empty when no single inviter can be named.
    const char* inviter;
  };
  // In the first room only the last of three events fits: the room name is no membership, and
  // alice's own join has another state_key. Repeated invites count as one if their senders agree,
  // but an invite without a sender is a disagreement.
  const Case cases[] = {
      {R"({"invite_state":{"events":[
          {"type":"m.room.name","sender":"@x:ex.org","content":{"name":"r"}},
          {"type":"m.room.member","state_key":"@alice:ex.org","sender":"@x:ex.org","content":{"membership":"join"}},
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}}]}})",
       "@alice:ex.org"},
      // Another user's invitation or membership says nothing about ours.
      {R"({"invite_state":{"events":[
          {"type":"m.room.member","state_key":"@other:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}}]}})",
       ""},
      {R"({"invite_state":{"events":[
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"join"}}]}})",
       ""},
      // A remote server's stripped state comes first and the homeserver's
      // own invite event last: when they disagree on who invited, nobody did.
      {R"({"invite_state":{"events":[
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}},
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@mallory:evil.org","content":{"membership":"invite"}}]}})",
       ""},
      {R"({"invite_state":{"events":[
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}},
          {"type":"m.room.member","state_key":"@bot:ex.org","content":{"membership":"invite"}}]}})",
       ""},
      {R"({"invite_state":{"events":[
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}},
          {"type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}}]}})",
       "@alice:ex.org"},
      // Keys are read exactly as written.
      {R"({"invite_state":{"events":[
          {"Type":"m.room.member","state_key":"@bot:ex.org","sender":"@alice:ex.org","content":{"membership":"invite"}}]}})",
       ""},
      {R"({})", ""},
      {R"({"invite_state":{"events":"x"}})", ""},
      {R"({"invite_state":{"events":[1,null,"s"]}})", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    auto room = jsonParse(c.room);
    // Each room is valid JSON, even null, so the odd shapes get past the parser and it is
    // inviterOf that must cope with them.
    ASSERT_TRUE(room.ok());
    EXPECT_EQ(inviterOf(*room, me), c.inviter);
  }
}

}  // namespace
}  // namespace fenno
