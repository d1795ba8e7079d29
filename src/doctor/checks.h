#pragma once

// The checks of `fenno doctor`: each looks at one part of a deployment
// (settings, Forgejo, its clock, the relay, each slot, Matrix, the state
// directory, the decision log) and says OK, WARN or FAIL with a detail. A check calls one or
// two peers through the client it is given, whose time limit bounds it.
// No detail ever holds a token.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/model.h"
#include "net/http_client.h"

namespace fenno {

enum class CheckLevel { ok, warn, fail };
// "OK", "WARN", "FAIL"
const char* checkLevelName(CheckLevel l);

struct CheckResult {
  std::string check;
  CheckLevel result = CheckLevel::ok;
  std::string detail;
};

// What the checks look at: the dispatcher's configuration as `dispatcher
// run` would take it.
struct DeploymentFacts {
  std::vector<SlotConfig> slots;
  std::string forgejoURL;
  std::string forgejoToken;       // empty: tokenProblem says why
  std::string tokenProblem;
  std::string relayURL;
  std::string repo;               // the dispatcher's repository
  std::string wakeupURL;          // the dispatcher's, as registered; empty when unknown
  std::string matrixHomeserver;
  std::string matrixSyncToken;    // empty: no Matrix intake
  std::string matrixTokenOrigin;  // where the token came from
  std::string stateFile;          // empty: state not kept
  std::string decisionLog;        // empty: none
  // More than this between our clock and Forgejo's fails the clock check.
  std::chrono::seconds maxSkew{60};
};

struct Check {
  std::string name;
  std::function<CheckResult(const HttpClient&)> run;
};

// Every check, in the order of the report.
std::vector<Check> deploymentChecks(const DeploymentFacts& facts);

// A check that did not end within its time limit.
CheckResult overdueCheck(const std::string& name, std::chrono::milliseconds limit);

// The report: a table of CHECK, RESULT, DETAIL, or a JSON list.
std::string checkTable(const std::vector<CheckResult>& results);
Json checksJson(const std::vector<CheckResult>& results);

// Parses an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"): seconds since
// the epoch, or -1.
int64_t parseHttpDate(const std::string& text);

}  // namespace fenno
