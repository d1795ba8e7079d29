// `fenno doctor` against a deployment of stand-ins: all well, then one
// fault of each kind, and hosts that never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/json.h"
#include "support/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/fake_matrix.h"
#include "support/fake_slot_listener.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForgejoToken = "forgejo-secret-1";
constexpr const char* kMatrixToken = "matrix-secret-2";
constexpr const char* kDispatcherURL = "http://192.0.2.10:18081";

// A complete, healthy set of servers for one doctor run. Tests change members or fill `extra`
// first and call run() last, because args() reads URLs and flags at the time of the call.
struct Deployment {
  FennoRunner runner;
  FakeForgejo forgejo{FakeHttpServer::Mode::Http};
  FakeHttpServer relay;
  FakeMatrix matrix;
  FakeSlotListener slot1{"fenno-slot-1"};
  FakeSlotListener slot2{"fenno-slot-2"};
  // Flags put after the standard ones. The tests count on a later --relay or --forgejo-token
  // replacing the earlier one, while a further --slot adds a slot to the two already there.
  std::vector<std::string> extra;

  Deployment() {
    forgejo.addToken(kForgejoToken, "fenno-dispatcher");
    matrix.addToken(kMatrixToken, "@fenno-dispatcher:example.org");
    listRegistrations(std::string(kDispatcherURL) + "/wakeup");
  }
  // Makes the relay list a single registration. A second call has to replace the first answer: the
  // "not registered" fault calls this after the constructor did and expects a count of 1.
  void listRegistrations(const std::string& url) {
    relay.on("GET", "/registrations",
             FakeResponse::json(200, R"([{"repo":"pelmark/fenno","url":")" + url + R"("}])"));
  }
  std::vector<std::string> args() const {
    std::vector<std::string> a = {"doctor",
                                  "--slot",
                                  slot1.slotFlag(),
                                  "--slot",
                                  slot2.slotFlag(),
                                  "--forgejo-url",
                                  forgejo.url(),
                                  "--forgejo-token",
                                  kForgejoToken,
                                  "--relay",
                                  relay.url(),
                                  "--url",
                                  kDispatcherURL,
                                  "--matrix-homeserver",
                                  matrix.url(),
                                  "--matrix-sync-token",
                                  kMatrixToken,
                                  "--state-file",
                                  runner.home().file("state.json"),
                                  "--decision-log",
                                  runner.home().file("decisions.log")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  RunResult run(std::vector<std::string> more = {}) const {
    auto a = args();
    a.insert(a.end(), more.begin(), more.end());
    return runner.run(a);
  }
};

// The JSON report as check -> (result, detail).
std::map<std::string, std::pair<std::string, std::string>> report(const RunResult& r) {
  // Keyed by check name, so the report's own row order is lost and two rows with the same name
  // would collapse into the later one.
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto j = jsonParse(r.out);
  if (!j.ok() || !j->is_array()) {
    // ASSERT macros need a function returning void, so a bad report is recorded as a failure and
    // an empty map goes back. Callers that look up a check with [] then compare empty strings and
    // fail without crashing.
    ADD_FAILURE() << "not a JSON list: " << r.out << r.err;
    return out;
  }
  for (const Json& row : *j) out[jsonString(row, "check")] = {jsonString(row, "result"), jsonString(row, "detail")};
  return out;
}

TEST(Doctor, AllWellInATableAndInJson) {
  Deployment d;
  RunResult table = d.run();
  EXPECT_EQ(table.exitCode, 0) << table.out << table.err;
  EXPECT_EQ(table.err, "");
  // The first column is as wide as its longest name: "slot fenno-slot-1" has 17 characters, hence
  // 17 dashes and then two spaces. Longer slot names would change this header.
  EXPECT_TRUE(table.out.starts_with("CHECK              RESULT  DETAIL\n-----------------  ------  ------\n"))
      << table.out;
  EXPECT_NE(table.out.find("forgejo token      OK      accepted: user fenno-dispatcher at " + d.forgejo.url()),
            std::string::npos)
      << table.out;

  RunResult json = d.run({"--format", "json"});
  EXPECT_EQ(json.exitCode, 0) << json.out << json.err;
  auto rows = report(json);
  std::vector<std::string> names;
  for (const auto& [name, rd] : rows) {
    EXPECT_EQ(rd.first, "OK") << name << ": " << rd.second;
    names.push_back(name);
  }
  // Seven fixed checks and one for each of the two slots make nine, in alphabetical order because
  // the map sorts them.
  EXPECT_EQ(names, (std::vector<std::string>{"clock", "decision log", "forgejo token", "matrix token", "relay",
                                             "settings",
                                             "slot fenno-slot-1", "slot fenno-slot-2", "state directory"}));
  EXPECT_EQ(rows["relay"].second, "reachable at " + d.relay.url() + "; registered: " + kDispatcherURL + "/wakeup for pelmark/fenno");
  EXPECT_EQ(rows["matrix token"].second, "user @fenno-dispatcher:example.org (token from --matrix-sync-token)");
  EXPECT_EQ(rows["slot fenno-slot-2"].second, "answers at " + d.slot2.url());
  for (const RunResult* r : {&table, &json}) {
    EXPECT_EQ(r->out.find(kForgejoToken), std::string::npos);
    EXPECT_EQ(r->out.find(kMatrixToken), std::string::npos);
  }
}

// A password in a URL the deployment uses (a relay or listener behind a
// proxy) is used, and shown as ***.
TEST(Doctor, PasswordsInURLsAreHidden) {
  Deployment d;
  // The arguments are edited in place and not overridden through `extra`, since a further --slot
  // would add a third slot instead of changing the second.
  auto a = d.args();
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--relay") a[i + 1].insert(7, "fenno:relay-pw@");
    if (a[i] == "--slot" && a[i + 1] == d.slot2.slotFlag())
      a[i + 1] = "fenno-slot-2=" + d.slot2.url().insert(7, "u:slot-pw@");
  }
  a.insert(a.end(), {"--format", "json"});
  RunResult r = d.runner.run(a);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto rows = report(r);
  EXPECT_EQ(rows["slot fenno-slot-2"].second, "answers at " + d.slot2.url().insert(7, "u:***@"));
  EXPECT_TRUE(rows["relay"].second.starts_with("reachable at " + d.relay.url().insert(7, "fenno:***@")))
      << rows["relay"].second;
  for (const char* pw : {"relay-pw", "slot-pw"}) EXPECT_EQ(r.out.find(pw), std::string::npos) << pw;
}

// One change to a healthy deployment and the row it should show up in. `make` runs before doctor
// starts; `result` can also be OK, for changes that doctor mentions in the detail without
// complaint.
struct Fault {
  const char* name;
  std::function<void(Deployment&)> make;
  const char* check;
  const char* result;
  const char* detail;  // a part of it
};

TEST(Doctor, OneFaultOfEachKind) {
  // The clock offsets move Forgejo's clock, not the local one. At -120 s the local clock looks 120
  // s ahead, beyond the 60 s limit, and the check fails; at 20 s it is behind by less than the
  // limit, so the check stays OK.
  const Fault faults[] = {
      {"unknown setting",
       [](Deployment& d) { d.runner.home().write(".config/fenno/config.yml", "forgejo_hots: x\n"); },
       "settings", "WARN", "forgejo_hots"},
      {"setting from the environment",
       [](Deployment& d) { d.runner.setEnv("FENNO_MATRIX_DOMAIN", "example.org"); }, "settings", "OK",
       "matrix_domain=example.org from env:FENNO_MATRIX_DOMAIN"},
      {"token refused", [](Deployment& d) { d.extra = {"--forgejo-token", "wrong-token"}; }, "forgejo token",
       "FAIL", "refused: GET"},
      {"no token at all", [](Deployment& d) { d.extra = {"--forgejo-token", ""}; }, "forgejo token", "FAIL",
       "no Forgejo token"},
      {"clock ahead", [](Deployment& d) { d.forgejo.setClockOffset(-120s); }, "clock", "FAIL",
       "s ahead of Forgejo's; more than 60 s breaks the catch-up window"},
      {"clock behind a little", [](Deployment& d) { d.forgejo.setClockOffset(20s); }, "clock", "OK",
       "behind Forgejo's"},
      {"relay down", [](Deployment& d) { d.relay.stop(); }, "relay", "FAIL", "connect"},
      {"not registered", [](Deployment& d) { d.listRegistrations("http://192.0.2.99:1/wakeup"); }, "relay",
       "WARN", "is not among its 1 registrations"},
      {"registered for another repository", [](Deployment& d) { d.extra = {"--repo", "team/app"}; }, "relay",
       "WARN", "is registered, but not as the wildcard for team/app"},
      {"relay that lists nothing",
       [](Deployment& d) { d.relay.on("GET", "/registrations", FakeResponse::text(404, "404 page not found\n")); },
       "relay", "OK", "whether this dispatcher is registered is unknown"},
      {"slot down", [](Deployment& d) { d.slot1.stop(); }, "slot fenno-slot-1", "FAIL", "connect"},
      {"slot of another name", [](Deployment& d) { d.slot2.reportName("fenno-slot-9"); }, "slot fenno-slot-2",
       "FAIL", "is slot \"fenno-slot-9\""},
      {"matrix token refused", [](Deployment& d) { d.extra = {"--matrix-sync-token", "nope"}; }, "matrix token",
       "FAIL", "is refused"},
      {"decision log in a missing directory",
       [](Deployment& d) { d.extra = {"--decision-log", d.runner.home().file("gone/decisions.log")}; },
       "decision log", "FAIL", "cannot be created"},
      {"state directory missing",
       [](Deployment& d) { d.extra = {"--state-file", d.runner.home().file("gone/state.json")}; },
       "state directory", "FAIL", "is not writable"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Deployment d;
    f.make(d);
    RunResult r = d.run({"--format", "json"});
    auto rows = report(r);
    // Has to come before the [] lookups, which would insert an empty row for a missing check.
    // Being an ASSERT, it also ends the test with the remaining faults untried.
    ASSERT_EQ(rows.count(f.check), 1u) << r.out;
    EXPECT_EQ(rows[f.check].first, f.result) << rows[f.check].second;
    EXPECT_NE(rows[f.check].second.find(f.detail), std::string::npos) << rows[f.check].second;
    int failures = 0;
    for (const auto& [name, rd] : rows) {
      if (name != f.check) {
        EXPECT_EQ(rd.first, "OK") << name << ": " << rd.second;
      }
      failures += rd.first == "FAIL";
    }
    // The expected status follows from the rows: a WARN leaves it at 0, a FAIL makes it 1. Since
    // the other rows have to be OK, one failure is the most that can be expected, hence "1 of 9"
    // below.
    EXPECT_EQ(r.exitCode, failures > 0 ? 1 : 0) << r.err;
    if (failures > 0) {
      EXPECT_NE(r.err.find("1 of 9 checks failed"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("wrong-token"), std::string::npos);
  }
}

// Hosts that take the connection and never answer: every check ends at its
// limit, together, not one after another.
TEST(Doctor, AnswersWithinTheLimitWhenNothingAnswers) {
  Deployment d;
  FakeHttpServer silent;
  // The answer is held back for 30 s, far beyond the 1 s limit given to doctor and the 5 s allowed
  // for the whole run.
  silent.setFallback(FakeResponse{200, "", "", {}, 30s});
  const std::string s = silent.url();
  d.extra = {"--slot", "fenno-slot-3=" + s, "--forgejo-url", s, "--relay", s, "--matrix-homeserver", s};
  const auto start = std::chrono::steady_clock::now();
  RunResult r = d.run({"--timeout", "1s", "--format", "json"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  // Five checks wait on the silent server. One after another at 1 s each they would need at least
  // 5 s, so staying below that shows they overlap.
  EXPECT_LT(took, 5s);
  auto rows = report(r);
  for (const char* check : {"forgejo token", "clock", "relay", "slot fenno-slot-3", "matrix token"})
    EXPECT_EQ(rows[check].first, "FAIL") << check << ": " << rows[check].second;
  silent.stop();
}

TEST(Doctor, WithoutSlotsFails) {
  FennoRunner runner;
  RunResult r = runner.run({"doctor", "--relay", "http://127.0.0.1:1", "--forgejo-url", "http://127.0.0.1:1",
                            "--timeout", "1s"});
  EXPECT_EQ(r.exitCode, 1);
  // Without slot rows the longest name is "state directory" with 15 characters, so the column is
  // two narrower than in the healthy table.
  EXPECT_NE(r.out.find("slots            FAIL    no --slot given"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace fenno::test
