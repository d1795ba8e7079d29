/*
 * Builds the list of deployment checks, runs none of them itself, and formats their results as a
 * table or JSON. deploymentChecks wraps the functions above it in closures over copied facts; a
 * caller runs each with an HTTP client and passes the results to checkTable or checksJson. Checks
 * share no state, so their order matters for the report alone. Broadly, fail stands for something
 * refused, unreachable or mismatched, warn for an answer that leaves a doubt, and ok also covers
 * optional features that are switched off.
 */
#include "doctor/checks.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "os/files.h"
#include "settings/settings.h"

namespace fenno {

namespace {

CheckResult ok(std::string check, std::string detail) { return {std::move(check), CheckLevel::ok, std::move(detail)}; }
CheckResult warn(std::string check, std::string detail) {
  return {std::move(check), CheckLevel::warn, std::move(detail)};
}
CheckResult fail(std::string check, std::string detail) {
  return {std::move(check), CheckLevel::fail, std::move(detail)};
}

// A peer's answer in a detail: its first line, short.
std::string answerText(const std::string& body) {
  // Trimmed before the cut at the newline, so a body that starts with a blank line still gives its
  // first line of text. The limit of 120 counts runes, which keeps a multi-byte character whole.
  std::string t = trimSpace(body);
  if (auto nl = t.find('\n'); nl != std::string::npos) t = t.substr(0, nl);
  return cutRunes(t, 120);
}

// Where each setting that is not the compiled default came from, and the
// files read; a key no setting reads is a warning.
CheckResult checkSettings() {
  const std::string name = "settings";
  Settings& s = processSettings();
  std::vector<std::string> files;
  for (const std::string& p : configFilePaths()) {
    struct stat st {};
    // The mark comes from a stat made now, which tells whether the path exists at the time of the
    // check.
    files.push_back(p + (::stat(p.c_str(), &st) == 0 ? " (read)" : " (none)"));
  }
  std::vector<std::string> set;
  for (const std::string& key : s.keys()) {
    const SettingValue* v = s.find(key);
    if (v->origin == "default") continue;
    // A secret setting still shows its key and origin, which is enough to find where it was set;
    // its value must not reach the detail.
    const bool secret = s.declaration(key)->secret;
    set.push_back(key + "=" + (secret ? std::string("(hidden)") : v->value) + " from " + v->origin);
  }
  std::string detail = "files: " + join(files, ", ") + "; " +
                       (set.empty() ? std::string("every setting has its default") : join(set, ", "));
  std::vector<std::string> unknown = s.unknownKeyWarnings();
  for (std::string& w : unknown) {
    // Drops the nine characters of the prefix, since the WARN in the result column already says
    // it.
    if (hasPrefix(w, "warning: ")) w = w.substr(9);
  }
  if (!unknown.empty()) return warn(name, join(unknown, "; ") + "; " + detail);
  return ok(name, detail);
}

// Asks Forgejo who the token belongs to. The status tests run from the specific to the general:
// 401 means refused and 403 accepted with too little scope, and both must come before the
// catch-all for anything but 200.
CheckResult checkForgejoToken(const DeploymentFacts& f, const HttpClient& client) {
  const std::string name = "forgejo token";
  // No request is made without a token; tokenProblem carries the reason.
  if (f.forgejoToken.empty()) return fail(name, f.tokenProblem);
  const std::string url = trimTrailingSlashes(f.forgejoURL) + "/api/v1/user";
  auto resp = client.get(url, {{"Authorization", "token " + f.forgejoToken}});
  if (!resp.ok()) return fail(name, resp.error().message());
  if (resp->status == 401) return fail(name, fmt::format("refused: GET {}: HTTP 401", urlForDisplay(url)));
  // A token without the read:user scope can still comment.
  if (resp->status == 403)
    return warn(name, fmt::format("accepted, but it lacks the read:user scope, so whose it is is unknown "
                                  "(GET {}: HTTP 403)",
                                  urlForDisplay(url)));
  if (resp->status != 200)
    return fail(name, fmt::format("GET {}: HTTP {}: {}", urlForDisplay(url), resp->status, answerText(resp->body)));
  auto user = jsonParsePrefix(resp->body);
  // A body that is not a JSON object leaves the login empty, which ends in the warning below
  // instead of a failure, since the 200 has already shown the token is accepted.
  const std::string login = user.ok() && user->is_object() ? jsonString(*user, "login") : "";
  if (login.empty()) return warn(name, fmt::format("accepted, but GET {} named no user", urlForDisplay(url)));
  std::string detail = "accepted: user " + login;
  if (user->is_object()) {
    auto admin = user->find("is_admin");
    // The type is tested before get<bool>(), so an is_admin of another type is passed over.
    if (admin != user->end() && admin->is_boolean() && admin->get<bool>()) detail += " (site admin)";
  }
  return ok(name, detail + " at " + urlForDisplay(trimTrailingSlashes(f.forgejoURL)));
}

// Compares this machine's clock with the Date header of an ordinary reply. The HTTP status is not
// looked at, because an error reply carries a usable date too.
CheckResult checkClock(const DeploymentFacts& f, const HttpClient& client) {
  const std::string name = "clock";
  const std::string url = trimTrailingSlashes(f.forgejoURL) + "/api/v1/version";
  // Read right before and right after the call, so that the midpoint estimates the moment the
  // server wrote its header.
  const auto before = std::chrono::system_clock::now();
  auto resp = client.get(url);
  const auto after = std::chrono::system_clock::now();
  if (!resp.ok()) return fail(name, "Forgejo's clock not read: " + resp.error().message());
  const std::string date = resp->header("date");
  // An absent header arrives as empty text and an unreadable one fails to parse; both give -1, and
  // the message tells them apart.
  const int64_t theirs = parseHttpDate(date);
  if (theirs < 0)
    return warn(name, date.empty() ? "Forgejo sent no Date header (GET " + urlForDisplay(url) + ")"
                                   : "Forgejo's Date header " + quote(date) + " is not an HTTP date");
  // The header has whole seconds, taken somewhere during the exchange.
  const double ours =
      std::chrono::duration<double>((before + (after - before) / 2).time_since_epoch()).count();
  // A header cut to whole seconds lags the true time by half a second on average, so 0.5 is added
  // to theirs. A call from 100.0 to 100.4 has its midpoint at 100.2; against a header of 100 the
  // skew is 100.2 - 100 - 0.5 = -0.3, shown as 0.3 s behind.
  const double skew = ours - static_cast<double>(theirs) - 0.5;
  const std::string detail =
      fmt::format("this clock is {:.1f} s {} Forgejo's", std::abs(skew), skew >= 0 ? "ahead of" : "behind");
  // The limit itself still passes: with the default of 60, a skew of 60.0 is ok and 60.1 fails.
  if (std::abs(skew) > static_cast<double>(f.maxSkew.count()))
    return fail(name, detail + fmt::format("; more than {} s breaks the catch-up window", f.maxSkew.count()));
  return ok(name, detail);
}

// The relay protocol has no status call: any HTTP answer shows it is up.
// A relay that lists its registrations (GET /registrations, a JSON list of
// registrations) also tells whether this dispatcher is among them.
CheckResult checkRelay(const DeploymentFacts& f, const HttpClient& client) {
  const std::string name = "relay";
  const std::string url = f.relayURL + "/registrations";
  auto resp = client.get(url);
  if (!resp.ok()) return fail(name, resp.error().message());
  std::string reachable = "reachable at " + urlForDisplay(f.relayURL);
  // Not a failure: a relay without this listing has still proved that it is up.
  if (resp->status != 200)
    return ok(name, reachable + fmt::format("; whether this dispatcher is registered is unknown (GET "
                                            "/registrations: HTTP {})",
                                            resp->status));
  auto list = jsonParsePrefix(resp->body);
  if (!list.ok() || !list->is_array())
    return ok(name, reachable + "; whether this dispatcher is registered is unknown (GET /registrations sent "
                                "no list)");
  // Without a URL of our own there is nothing to look for in the list.
  if (f.wakeupURL.empty()) return ok(name, reachable + "; this dispatcher's URL is unknown (no --url, no LAN address)");
  // Goes through the whole list for the wildcard before settling for less, since the same URL may
  // also hold narrower registrations: one for an issue listed ahead of the wildcard must not
  // decide the result.
  for (const Json& r : *list) {
    if (!r.is_object() || jsonString(r, "url") != f.wakeupURL) continue;
    // The wildcard names neither an issue nor a branch.
    const std::string repo = jsonString(r, "repo");
    if (repo == f.repo && !r.contains("issue") && !r.contains("branch"))
      return ok(name, reachable + "; registered: " + f.wakeupURL + " for " + f.repo);
  }
  // Reached when no wildcard was found; a match on the URL alone now tells a wrong registration
  // from a missing one.
  for (const Json& r : *list) {
    if (r.is_object() && jsonString(r, "url") == f.wakeupURL)
      return warn(name, reachable + "; " + f.wakeupURL + " is registered, but not as the wildcard for " + f.repo);
  }
  return warn(name, reachable + fmt::format("; {} is not among its {} registrations (is the dispatcher running?)",
                                            f.wakeupURL, list->size()));
}

// What routing asks: the slot's URL + "/healthz" names the slot.
CheckResult checkSlot(const SlotConfig& slot, const HttpClient& client) {
  const std::string name = "slot " + slot.Name;
  const std::string url = slot.URL + "/healthz";
  auto resp = client.get(url);
  if (!resp.ok()) return fail(name, resp.error().message());
  if (resp->status != 200) return fail(name, fmt::format("GET {}: HTTP {}", urlForDisplay(url), resp->status));
  auto parsed = jsonParsePrefix(resp->body);
  // Bad JSON, a value that is not an object and a missing slot field all come out as an empty
  // name.
  const std::string reported = parsed.ok() && parsed->is_object() ? jsonString(*parsed, "slot") : "";
  if (reported.empty())
    return warn(name, fmt::format("the listener at {} does not name its slot (started outside its worktree?)",
                                  urlForDisplay(slot.URL)));
  // Worse than no name at all: the URL leads to another slot's listener, so this is a failure and
  // not a warning.
  if (reported != slot.Name)
    return fail(name, fmt::format("the listener at {} is slot {}: every identity check will fail", urlForDisplay(slot.URL),
                                  quote(reported)));
  return ok(name, "answers at " + urlForDisplay(slot.URL));
}

CheckResult checkMatrix(const DeploymentFacts& f, const HttpClient& client) {
  const std::string name = "matrix token";
  if (f.matrixSyncToken.empty()) return ok(name, "none set: no Matrix intake");
  const std::string url = trimTrailingSlashes(f.matrixHomeserver) + "/_matrix/client/v3/account/whoami";
  auto resp = client.get(url, {{"Authorization", "Bearer " + f.matrixSyncToken}});
  if (!resp.ok()) return fail(name, resp.error().message());
  // Parsed before the status is tested, because a Matrix error reply is JSON as well and its
  // errcode, such as M_UNKNOWN_TOKEN, goes into the failure's detail.
  auto parsed = jsonParsePrefix(resp->body);
  const bool isObject = parsed.ok() && parsed->is_object();
  if (resp->status != 200) {
    const std::string errcode = isObject ? jsonString(*parsed, "errcode") : "";
    return fail(name, fmt::format("the token from {} is refused: GET {}: HTTP {}{}", f.matrixTokenOrigin, urlForDisplay(url),
                                  resp->status, errcode.empty() ? "" : " " + errcode));
  }
  const std::string user = isObject ? jsonString(*parsed, "user_id") : "";
  if (user.empty()) return warn(name, "GET " + urlForDisplay(url) + " named no user");
  return ok(name, "user " + user + " (token from " + f.matrixTokenOrigin + ")");
}

// Writable in deed: a file is made and removed, as the state's save does.
CheckResult checkStateDir(const DeploymentFacts& f) {
  const std::string name = "state directory";
  if (f.stateFile.empty()) return ok(name, "state is not kept (--state-file is empty)");
  const std::string dir = dirOf(f.stateFile);
  // mkstemp needs a template ending in six X characters and overwrites them in place, so the
  // string must be writable. Afterwards it holds the real name, which unlink uses.
  std::string probe = dir + "/.fenno-doctor-XXXXXX";
  int fd = ::mkstemp(probe.data());
  // errno has to be read before another system call can change it.
  if (fd < 0) return fail(name, fmt::format("{} is not writable: {}", dir, errnoText(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return ok(name, dir + " is writable");
}

// The dispatcher appends to the log, creating it: the file must take
// appends, or its directory a new file. Nothing is written here.
CheckResult checkDecisionLog(const DeploymentFacts& f) {
  const std::string name = "decision log";
  if (f.decisionLog.empty()) return ok(name, "none kept (--decision-log is empty)");
  // F_OK also fails when the directory is missing or cannot be searched. Such a path goes on to
  // the directory test below, whose errno then gives the reason.
  if (::access(f.decisionLog.c_str(), F_OK) == 0) {
    if (::access(f.decisionLog.c_str(), W_OK) == 0) return ok(name, f.decisionLog + " takes appends");
    return fail(name, fmt::format("{} is not writable: {}", f.decisionLog, errnoText(errno)));
  }
  const std::string dir = dirOf(f.decisionLog);
  // Creating a file takes both write and search permission on its directory.
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return ok(name, f.decisionLog + " will be created");
  return fail(name, fmt::format("{} cannot be created: {}: {}", f.decisionLog, dir, errnoText(errno)));
}

}  // namespace

// The switch has no default, which lets the compiler point out an enumerator that was added but
// not handled. A value outside the enum falls through to FAIL, the most cautious reading.
const char* checkLevelName(CheckLevel l) {
  switch (l) {
    case CheckLevel::ok: return "OK";
    case CheckLevel::warn: return "WARN";
    case CheckLevel::fail: return "FAIL";
  }
  return "FAIL";
}

// The closures copy the facts, or their one slot, so they stay valid after the caller's object is
// gone and can run later or on another thread. The names given here repeat those inside the check
// functions and must be kept equal, or a check would be reported under two names.
std::vector<Check> deploymentChecks(const DeploymentFacts& facts) {
  std::vector<Check> checks;
  checks.push_back({"settings", [](const HttpClient&) { return checkSettings(); }});
  checks.push_back({"forgejo token", [facts](const HttpClient& c) { return checkForgejoToken(facts, c); }});
  checks.push_back({"clock", [facts](const HttpClient& c) { return checkClock(facts, c); }});
  checks.push_back({"relay", [facts](const HttpClient& c) { return checkRelay(facts, c); }});
  for (const SlotConfig& s : facts.slots)
    checks.push_back({"slot " + s.Name, [s](const HttpClient& c) { return checkSlot(s, c); }});
  checks.push_back({"matrix token", [facts](const HttpClient& c) { return checkMatrix(facts, c); }});
  checks.push_back({"state directory", [facts](const HttpClient&) { return checkStateDir(facts); }});
  checks.push_back({"decision log", [facts](const HttpClient&) { return checkDecisionLog(facts); }});
  return checks;
}

// Converted to fractional seconds so that a limit of 1500 ms reads as 1.5 s and is not cut to 1.
CheckResult overdueCheck(const std::string& name, std::chrono::milliseconds limit) {
  return fail(name, fmt::format("no answer within {} s", std::chrono::duration<double>(limit).count()));
}

std::string checkTable(const std::vector<CheckResult>& results) {
  // The widths start at those of the headings. The first column grows with the longest check name,
  // while the second stays at 6, as the level names have at most four letters. With "state
  // directory" (15 runes) as the longest name, RESULT starts at offset 17 and DETAIL at 25.
  std::size_t w0 = 5, w1 = 6;  // "CHECK", "RESULT"
  // Counted in runes and not bytes, so a slot name with non-ASCII letters does not widen the
  // column too far.
  for (const CheckResult& r : results) w0 = std::max(w0, runeCount(r.check));
  std::string out = padRight("CHECK", w0 + 2) + padRight("RESULT", w1 + 2) + "DETAIL\n";
  out += std::string(w0, '-') + "  " + std::string(w1, '-') + "  " + std::string(6, '-') + "\n";
  for (const CheckResult& r : results)
    out += padRight(r.check, w0 + 2) + padRight(checkLevelName(r.result), w1 + 2) + r.detail + "\n";
  return out;
}

Json checksJson(const std::vector<CheckResult>& results) {
  // Made an array explicitly, so that no results print as [] and not as null.
  Json list = Json::array();
  for (const CheckResult& r : results) {
    Json j = Json::object();
    j["check"] = r.check;
    j["result"] = checkLevelName(r.result);
    j["detail"] = r.detail;
    list.push_back(std::move(j));
  }
  return list;
}

int64_t parseHttpDate(const std::string& text) {
  // Zeroed first, because strptime sets the fields its format names and may leave others
  // untouched.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops at the end of its format, so text left over after GMT has to be rejected here.
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. "Sun, 06 Nov
  // 1994 08:49:37 GMT" gives 784111777. Dates before 1970 come out negative, which checkClock
  // treats as unreadable.
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace fenno
