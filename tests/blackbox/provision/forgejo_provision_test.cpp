#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "settings/defaults.h"
#include "provision_helpers.h"
#include "support/fake_forgejo.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

// The columns are 20, 30 and 8 wide with one space between them, so the token starts at offset 20
// + 1 + 30 + 1 + 8 + 1 = 61. The token comes last and is not padded, so no row ends in blanks.
std::string fpTableRow(const std::string& slot, const std::string& user, const std::string& created,
                       const std::string& token) {
  return provisionPad(slot, 20) + " " + provisionPad(user, 30) + " " + provisionPad(created, 8) + " " +
         token + "\n";
}

// The rule is 90 dashes whatever the rows hold.
std::string fpTableHead() {
  return fpTableRow("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";
}

// Builds the expected Basic header with its own Base64 encoder, three bytes in and four characters
// out. "a:b" is 0x613A62, which splits into the six-bit values 24, 19, 41, 34 and gives "YTpi".
std::string fpBasic(const std::string& user, const std::string& password) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bits where char is signed.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    // Missing bytes stay zero in v, so only these length tests tell padding from data. "a:" has
    // two bytes and gives "YTo="; a single byte left over gives two '=' signs.
    out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return "Basic " + out;
}

// Lists method and full target, query included, in the order of the fake's log, so that a whole
// run can be compared at once.
std::vector<std::string> fpTargets(const FakeForgejo& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

class ForgejoProvision : public ::testing::Test {
 protected:
  // Sets the host to the fixture's fake. A test that needs a fake of its own builds the arguments
  // itself.
  RunResult provision(std::vector<std::string> extra, const RunOptions& opts = {}) {
    std::vector<std::string> args = {"forgejo", "provision", "--host", fake.host()};
    args.insert(args.end(), extra.begin(), extra.end());
    return fenno.run(args, opts);
  }
  // Reads the file again on each call, at its default place under the runner's home. It does not
  // see a file moved by FENNO_CREDENTIALS_PATH.
  std::string credentials() const { return fenno.home().read(".config/fenno/credentials.json"); }

  FakeForgejo fake;
  FennoRunner fenno;
};

TEST_F(ForgejoProvision, CreatesOrReusesUsersGrantsAccessAndSaves) {
  fake.addUser("claude-tmv-2");
  fake.addRepo("pelmark/fenno");
  fake.addCollaborator("pelmark/fenno", "claude-tmv-2");  // granting again answers 204
  fenno.home().write(
      ".config/fenno/credentials.json",
      R"({"fenno-slot-1": {"matrix_token": "mt", "matrix_mxid": "@m:x"}, "other": {"forgejo_token": "keep"}})");

  long before = static_cast<long>(std::time(nullptr));
  RunResult r =
      provision({"--admin-token", "admin-token", "--operator", "tmv", "--slot", "fenno-slot-1", "--slot",
                 "fenno-slot-2", "--repo", "pelmark/fenno", "--email-domain", "bots.test", "--save"});
  long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto u1 = fake.user("claude-tmv-1");
  auto u2 = fake.user("claude-tmv-2");
  ASSERT_TRUE(u1 && u2);
  ASSERT_EQ(u1->passwordHistory.size(), 2u);  // at creation, then the one set
  ASSERT_EQ(u2->passwordHistory.size(), 1u);
  ASSERT_EQ(u1->tokens.size(), 1u);
  ASSERT_EQ(u2->tokens.size(), 1u);
  EXPECT_EQ(u1->email, "claude-tmv-1@bots.test");
  EXPECT_NE(u1->passwordHistory[0], u1->passwordHistory[1]);
  EXPECT_EQ(fake.collaborators("pelmark/fenno"), (std::set<std::string>{"claude-tmv-1", "claude-tmv-2"}));

  EXPECT_EQ(r.out, fpTableHead() + fpTableRow("fenno-slot-1", "claude-tmv-1", "yes", u1->tokens[0]) +
                       fpTableRow("fenno-slot-2", "claude-tmv-2", "no", u2->tokens[0]));

  EXPECT_EQ(fpTargets(fake), (std::vector<std::string>{
                                 "GET /api/v1/users/claude-tmv-1",
                                 "POST /api/v1/admin/users",
                                 "PATCH /api/v1/admin/users/claude-tmv-1",
                                 "POST /api/v1/users/claude-tmv-1/tokens",
                                 "PUT /api/v1/repos/pelmark/fenno/collaborators/claude-tmv-1",
                                 "GET /api/v1/users/claude-tmv-2",
                                 "PATCH /api/v1/admin/users/claude-tmv-2",
                                 "POST /api/v1/users/claude-tmv-2/tokens",
                                 "PUT /api/v1/repos/pelmark/fenno/collaborators/claude-tmv-2",
                             }));

  auto reqs = fake.requests();
  for (const auto& q : reqs) {
    SCOPED_TRACE(q.method + " " + q.target);
    EXPECT_EQ(q.header("accept"), "application/json");
    EXPECT_EQ(q.header("content-type"), "application/json");
    if (q.path.find("/tokens") == std::string::npos) {
      EXPECT_EQ(q.header("authorization"), "token admin-token");
    }
  }
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(
      reqs[1].body,
      R"({"email":"claude-tmv-1@bots.test","login_name":"claude-tmv-1","must_change_password":false,"password":")" +
          u1->passwordHistory[0] + R"(","send_notify":false,"source_id":0,"username":"claude-tmv-1"})");
  EXPECT_EQ(reqs[2].body,
            R"({"login_name":"claude-tmv-1","password":")" + u1->passwordHistory[1] + R"(","source_id":0})");
  EXPECT_EQ(reqs[3].header("authorization"), fpBasic("claude-tmv-1", u1->passwordHistory[1]));
  EXPECT_EQ(reqs[7].header("authorization"), fpBasic("claude-tmv-2", u2->passwordHistory[0]));
  EXPECT_EQ(reqs[4].body, R"({"permission":"write"})");
  // The token is named after the current Unix second.
  const std::string head = R"({"name":"fenno-slot-)";
  const std::string tail = R"(","scopes":["write:repository","write:issue","read:user"]})";
  ASSERT_EQ(reqs[3].body.rfind(head, 0), 0u) << reqs[3].body;
  ASSERT_GT(reqs[3].body.size(), head.size() + tail.size());
  EXPECT_EQ(reqs[3].body.substr(reqs[3].body.size() - tail.size()), tail);
  long stamp = std::stol(reqs[3].body.substr(head.size(), reqs[3].body.size() - head.size() - tail.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // Saved next to the Matrix fields that were there; other entries untouched.
  EXPECT_EQ(credentials(),
            "{\n"
            "  \"fenno-slot-1\": {\n"
            "    \"forgejo_token\": \"" +
                u1->tokens[0] +
                "\",\n"
                "    \"forgejo_username\": \"claude-tmv-1\",\n"
                "    \"matrix_token\": \"mt\",\n"
                "    \"matrix_mxid\": \"@m:x\"\n"
                "  },\n"
                "  \"fenno-slot-2\": {\n"
                "    \"forgejo_token\": \"" +
                u2->tokens[0] +
                "\",\n"
                "    \"forgejo_username\": \"claude-tmv-2\"\n"
                "  },\n"
                "  \"other\": {\n"
                "    \"forgejo_token\": \"keep\"\n"
                "  }\n"
                "}\n");

  // Passwords go to the server only.
  for (const auto& pw : u1->passwordHistory) {
    EXPECT_EQ(r.out.find(pw), std::string::npos);
    EXPECT_EQ(credentials().find(pw), std::string::npos);
  }
}

// Without --operator the user name is the slot name followed by "-bot", and without --email-domain
// the address uses the default domain.
TEST_F(ForgejoProvision, SecondRunReusesTheUserWithNewPasswordAndToken) {
  fenno.setEnv("FORGEJO_TOKEN", "admin-token");  // used when --admin-token is empty
  RunResult first = provision({"--slot", "fenno-slot-3"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto u = fake.user("fenno-slot-3-bot");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->email, std::string("fenno-slot-3-bot@") + defaultEmailDomain());

  // Token names carry the Unix second, so a rerun within the same second is
  // refused (checked on its own below); this one stands for a later rerun.
  fake.forgetTokenNames("fenno-slot-3-bot");
  RunResult second = provision({"--slot", "fenno-slot-3", "--format", "shell"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // Fetched again so that the checks below see what the second run added.
  u = fake.user("fenno-slot-3-bot");
  ASSERT_EQ(u->tokens.size(), 2u);
  // Creation and the first run's PATCH give two passwords, the second run's PATCH the third.
  // Entries 1 and 2 are therefore the ones set by the two runs.
  ASSERT_EQ(u->passwordHistory.size(), 3u);
  EXPECT_NE(u->tokens[0], u->tokens[1]);
  EXPECT_NE(u->passwordHistory[1], u->passwordHistory[2]);
  EXPECT_EQ(first.out, fpTableHead() + fpTableRow("fenno-slot-3", "fenno-slot-3-bot", "yes", u->tokens[0]));
  EXPECT_EQ(second.out, "--slot-token fenno-slot-3=" + u->tokens[1] + "\n");
  // Each comparison adds 1 when it holds and 0 when not. A single create over both runs shows that
  // the second one reused the user.
  int creates = 0;
  for (const auto& q : fake.requests()) creates += q.method == "POST" && q.path == "/api/v1/admin/users";
  EXPECT_EQ(creates, 1);
}

TEST_F(ForgejoProvision, OutputFormats) {
  // The expected output is a function of the tokens because the fake hands them out during the
  // run. The last case shows that format names are case-sensitive: "JSON" is not refused but gives
  // the default table.
  struct Case {
    std::string format;
    std::function<std::string(const std::vector<std::string>&)> want;
  } cases[] = {
      {"shell",
       [](const std::vector<std::string>& t) {
         return "--slot-token fenno-slot-1=" + t[0] + "\n--slot-token fenno-slot-2=" + t[1] +
                "\n--slot-token scratch=" + t[2] + "\n";
       }},
      {"json",
       [](const std::vector<std::string>& t) {
         return "[\n  {\n    \"Slot\": \"fenno-slot-1\",\n    \"Username\": \"claude-ab-1\",\n    \"Token\": "
                "\"" +
                t[0] +
                "\",\n    \"Created\": true\n  },\n  {\n    \"Slot\": \"fenno-slot-2\",\n    \"Username\": "
                "\"claude-ab-2\",\n    \"Token\": \"" +
                t[1] +
                "\",\n    \"Created\": false\n  },\n  {\n    \"Slot\": \"scratch\",\n    \"Username\": "
                "\"claude-ab-scratch\",\n    \"Token\": \"" +
                t[2] + "\",\n    \"Created\": true\n  }\n]\n";
       }},
      {"JSON",
       [](const std::vector<std::string>& t) {
         return fpTableHead() + fpTableRow("fenno-slot-1", "claude-ab-1", "yes", t[0]) +
                fpTableRow("fenno-slot-2", "claude-ab-2", "no", t[1]) +
                fpTableRow("scratch", "claude-ab-scratch", "yes", t[2]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    FakeForgejo own;
    // Only the second user exists beforehand, which gives the one "no" or false under Created. The
    // slot "scratch" has no number, so its whole name goes into the user name.
    own.addUser("claude-ab-2");
    RunResult r = fenno.run({"forgejo", "provision", "--host", own.host(), "--admin-token", "admin-token",
                             "--operator", "ab", "--slot", "fenno-slot-1", "--slot", "fenno-slot-2", "--slot",
                             "scratch", "--format", c.format});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> tokens;
    // Same order as the --slot flags, so t[0], t[1] and t[2] in the expected texts belong to the
    // first, second and third slot.
    for (const char* login : {"claude-ab-1", "claude-ab-2", "claude-ab-scratch"})
      tokens.push_back(own.user(login)->tokens.at(0));
    EXPECT_EQ(r.out, c.want(tokens));
  }
}

TEST_F(ForgejoProvision, FailuresStopWithTheirMessage) {
  const std::vector<std::string> base = {"--admin-token", "admin-token", "--operator",
                                         "tmv",           "--slot",      "fenno-slot-1"};
  struct Case {
    const char* name;
    std::function<void(FakeForgejo&)> setup;
    std::vector<std::string> args;
    std::string message;
    std::size_t requests;  // how many reached the server
  } cases[] = {
      {"no slot", nullptr, {"--admin-token", "admin-token"}, "at least one --slot is required", 0},
      {"no admin token",
       nullptr,
       {"--slot", "fenno-slot-1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token or "
       "FORGEJO_TOKEN, "
       "or configure tea)",
       0},
      {"repo without slash, checked first",
       nullptr,
       {"--repo", "pelmark/fenno", "--repo", "fenno"},
       "--repo \"fenno\" must be in owner/repo format",
       0},
      {"user lookup refused",
       [](FakeForgejo& f) { f.on("GET", "users/claude-tmv-1", FakeResponse::json(500, " oops\n")); },
       {},
       "checking user \"claude-tmv-1\": GET users/claude-tmv-1 returned HTTP 500: oops",
       1},
      {"user lookup unparsable",
       [](FakeForgejo& f) { f.on("GET", "users/claude-tmv-1", FakeResponse::json(200, "<html>")); },
       {},
       "checking user \"claude-tmv-1\": parse user: line 1 column 1: invalid character '<' looking "
       "for "
       "beginning of value",
       1},
      {"create refused, body trimmed",
       [](FakeForgejo& f) {
         f.on("POST", "admin/users", FakeResponse::json(500, " {\"message\":\"boom\"}\n"));
       },
       {},
       "creating user \"claude-tmv-1\": create user \"claude-tmv-1\": HTTP 500: {\"message\":\"boom\"}",
       2},
      {"password refused",
       [](FakeForgejo& f) {
         f.addUser("claude-tmv-1");
         f.on("PATCH", "admin/users/claude-tmv-1", FakeResponse::json(403, "{\"message\":\"no\"}"));
       },
       {},
       "setting password for \"claude-tmv-1\": set password for \"claude-tmv-1\": HTTP 403: "
       "{\"message\":\"no\"}",
       2},
      {"token answer without sha1",
       [](FakeForgejo& f) {
         f.on("POST", "users/claude-tmv-1/tokens", FakeResponse::json(201, "{\"id\":7,\"sha1\":\"\"}"));
       },
       {},
       "generating token for \"claude-tmv-1\": generate token for \"claude-tmv-1\": response missing sha1 "
       "field",
       4},
      {"token answer unparsable",
       [](FakeForgejo& f) { f.on("POST", "users/claude-tmv-1/tokens", FakeResponse::json(201, "{")); },
       {},
       "generating token for \"claude-tmv-1\": parse token response: unexpected end of JSON input",
       4},
      {"token name already used this second",
       [](FakeForgejo& f) {
         f.addUser("claude-tmv-1");
         long now = static_cast<long>(std::time(nullptr));
         for (long t = now - 1; t < now + 30; ++t)
           f.addTokenName("claude-tmv-1", "fenno-slot-" + std::to_string(t));
       },
       {},
       "generating token for \"claude-tmv-1\": generate token for \"claude-tmv-1\": HTTP 400: "
       "{\"message\":\"access "
       "token name has been used already\"}",
       3},
      {"repo a/b/c is owner a, name b/c",
       nullptr,
       {"--repo", "a/b/c"},
       "granting \"claude-tmv-1\" access to a/b/c: add collaborator \"claude-tmv-1\" to a/b/c: HTTP 404: "
       "{\"message\":\"repository does not exist\"}",
       5},
      {"a collaborator that is no user is refused, naming user and repository",
       [](FakeForgejo& f) {
         f.addRepo("pelmark/fenno");
         // What Forgejo answers when the user is gone by the time of the grant.
         f.on("PUT", "repos/pelmark/fenno/collaborators/claude-tmv-1",
              FakeResponse::json(422, R"({"message":"user does not exist [uid: 0, name: claude-tmv-1]"})"));
       },
       {"--repo", "pelmark/fenno"},
       "granting \"claude-tmv-1\" access to pelmark/fenno: add collaborator \"claude-tmv-1\" to pelmark/fenno: "
       "HTTP 422: {\"message\":\"user does not exist [uid: 0, name: claude-tmv-1]\"}",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForgejo own;
    if (c.setup) c.setup(own);
    std::vector<std::string> args = {"forgejo", "provision", "--host", own.host()};
    if (c.args.empty() || c.args[0] == "--repo") args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = fenno.run(args, RunOptions{{{"FORGEJO_TOKEN", ""}}});
    expectProvisionFailure(r, c.message);
    EXPECT_EQ(own.requests().size(), c.requests);
    if (std::string(c.name).rfind("repo a/b/c", 0) == 0) {
      EXPECT_EQ(own.requests().back().target, "/api/v1/repos/a/b/c/collaborators/claude-tmv-1");
    }
  }
}

// The admin user list has no search: a slot user beyond its first page is
// still found by name and reused.
TEST_F(ForgejoProvision, FindsAnExistingUserAmongMany) {
  for (int i = 0; i < 60; ++i) fake.addUser("alice-" + std::to_string(100 + i));
  fake.addUser("claude-tmv-1");
  RunResult r = provision({"--admin-token", "admin-token", "--operator", "tmv", "--slot", "fenno-slot-1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto u = fake.user("claude-tmv-1");
  ASSERT_TRUE(u);
  EXPECT_EQ(r.out, fpTableHead() + fpTableRow("fenno-slot-1", "claude-tmv-1", "no", u->tokens.at(0)));
  for (const auto& q : fake.requests()) EXPECT_NE(q.method + " " + q.path, "POST /api/v1/admin/users");
}

// Credentials are written as each slot is finished, not at the end of the run, so a token already
// made for slot 1 is not lost when slot 2 fails.
TEST_F(ForgejoProvision, EarlierSlotsStaySavedWhenALaterOneFails) {
  fake.on("PATCH", "admin/users/claude-tmv-2", FakeResponse::json(500, "down"));
  RunResult r = provision({"--admin-token", "admin-token", "--operator", "tmv", "--slot", "fenno-slot-1",
                           "--slot", "fenno-slot-2", "--save"});
  expectProvisionFailure(
      r, "setting password for \"claude-tmv-2\": set password for \"claude-tmv-2\": HTTP 500: down");
  auto u1 = fake.user("claude-tmv-1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(credentials(), "{\n  \"fenno-slot-1\": {\n    \"forgejo_token\": \"" + u1->tokens.at(0) +
                               "\",\n    \"forgejo_username\": \"claude-tmv-1\"\n  }\n}\n");
}

TEST_F(ForgejoProvision, FailedSaveIsOnlyAWarning) {
  // A path below a regular file cannot be created, whatever rights the test runs with, so the save
  // fails reliably.
  std::string blocker = fenno.home().write("blocker", "a file, not a directory");
  RunResult r =
      provision({"--admin-token", "admin-token", "--slot", "fenno-slot-1", "--save", "--format", "shell"},
                RunOptions{{{"FENNO_CREDENTIALS_PATH", blocker + "/credentials.json"}}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto u = fake.user("fenno-slot-1-bot");
  ASSERT_TRUE(u);
  // The token is still printed; with the save failed, this output is the only place to get it
  // from.
  EXPECT_EQ(r.out, "--slot-token fenno-slot-1=" + u->tokens.at(0) + "\n");
  // Only the start is compared, because the rest is the reason for the failure. The count below
  // makes sure that the warning is one line with nothing after it.
  EXPECT_EQ(r.err.rfind("warning: could not save credentials for fenno-slot-1: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace fenno::test
