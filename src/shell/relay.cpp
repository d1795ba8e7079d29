#include "shell/relay.h"

#include <algorithm>
#include <chrono>

#include "settings/defaults.h"
#include "net/http_client.h"
#include "cli/command.h"

namespace fenno {

namespace {

// Relay calls are bounded so that a relay that never answers can't hold a
// listener's exit open.
const HttpClient& relayClient() {
  // Constructed once, on first use, even when several threads arrive together.
  static const HttpClient client{std::chrono::seconds(relayTimeoutSeconds)};
  return client;
}

}  // namespace

// Issue 0 and an empty branch are left out; the relay treats a registration that has neither as a
// wildcard for its repo.
std::string encodeRegistration(const agentRegistration& r) {
  Json j = Json::object();
  j["repo"] = r.Repo;
  if (r.Issue != 0) j["issue"] = r.Issue;
  if (!r.Branch.empty()) j["branch"] = r.Branch;
  j["url"] = r.URL;
  return jsonEncode(j);
}

Json wakeupEventToJson(const wakeupEvent& e) {
  Json j = Json::object();
  j["event"] = e.Event;
  j["repo"] = e.Repo;
  if (e.Issue != 0) j["issue"] = e.Issue;
  if (!e.Title.empty()) j["title"] = e.Title;
  if (!e.User.empty()) j["user"] = e.User;
  if (!e.Comment.empty()) j["comment"] = e.Comment;
  if (!e.Branch.empty()) j["branch"] = e.Branch;
  if (!e.Status.empty()) j["status"] = e.Status;
  if (!e.MatrixRoomID.empty()) j["matrix_room_id"] = e.MatrixRoomID;
  if (e.MatrixSource) j["matrix_source"] = true;
  return j;
}

Result<wakeupEvent> wakeupEventFromJson(const Json& j, std::string_view path) {
  wakeupEvent e;
  if (auto err = jsonExpectObject(j, path)) return err;
  // A null value decodes to an event with every field at its default.
  if (j.is_null()) return e;
  Error err;
  // Each step runs only while no error is set, so the first bad field is the one reported.
  if (!err) err = jsonGet(j, "event", e.Event, path);
  if (!err) err = jsonGet(j, "repo", e.Repo, path);
  if (!err) err = jsonGet(j, "issue", e.Issue, path);
  if (!err) err = jsonGet(j, "title", e.Title, path);
  if (!err) err = jsonGet(j, "user", e.User, path);
  if (!err) err = jsonGet(j, "comment", e.Comment, path);
  if (!err) err = jsonGet(j, "branch", e.Branch, path);
  if (!err) err = jsonGet(j, "status", e.Status, path);
  if (!err) err = jsonGet(j, "matrix_room_id", e.MatrixRoomID, path);
  if (!err) err = jsonGet(j, "matrix_source", e.MatrixSource, path);
  if (err) return err;
  return e;
}

Error relayCall(const std::string& method, const std::string& endpoint, const agentRegistration& reg,
                const CancelContext* cancel) {
  HttpRequest req;
  req.method = method;
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeRegistration(reg);
  auto resp = relayClient().send(req, cancel);
  if (!resp.ok()) return resp.error();
  // Anything from 300 up is an error, so withdrawing a registration the relay doesn't know, which
  // it answers with 404, fails with the relay's text in the message.
  if (resp->status < 300) return {};
  return makeError("relay returned HTTP " + std::to_string(resp->status) + ": " + resp->body);
}

Error relayRegister(const std::string& relayURL, const agentRegistration& reg) {
  return relayCall("POST", relayURL + "/register", reg);
}

Error relayDeregister(const std::string& relayURL, const agentRegistration& reg) {
  return relayCall("DELETE", relayURL + "/register", reg);
}

std::chrono::milliseconds refreshDelay(const RefreshSchedule& s, int failures) {
  if (failures <= 0) return s.interval;
  auto delay = s.firstRetry;
  for (int i = 1; i < failures && delay < s.interval; ++i) delay *= 2;
  return std::min(delay, s.interval);
}

void refreshRegistration(const CancelContext& stop, const std::string& relayURL, const agentRegistration& reg,
                         const std::function<void(const Error&)>& report, const RefreshSchedule& schedule) {
  int failures = 0;
  while (stop.sleepFor(refreshDelay(schedule, failures))) {
    Error err = relayCall("POST", relayURL + "/register", reg, &stop);
    if (stop.cancelled()) return;
    failures = err ? failures + 1 : 0;
    report(err);
  }
}

std::string wakeupURL(const std::string& ip, int64_t port) {
  return "http://" + ip + ":" + std::to_string(port) + "/wakeup";
}

// Flags are bound to the fields by address, so `flags` must outlive the parsing of the command.
// The exclusions in the help texts are not enforced here.
void addRelayFlags(cli::Command& command, RelayFlags& flags) {
  command.flagString("relay", &flags.relay, defaultRelayURL(), "Relay base URL");
  command.flagString("repo", &flags.repo, defaultRepo(), "repo in owner/name form");
  command.flagInt64("issue", &flags.issue, 0,
                    "issue or PR number to watch (mutually exclusive with --branch/--all)");
  command.flagString("branch", &flags.branch, "",
                     "branch to watch for CI events (mutually exclusive with --issue/--all)");
  command.flagBool("all", &flags.all, false,
                   "wildcard: receive all repo events regardless of branch or issue");
  command.flagString("url", &flags.url, "",
                     "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace fenno
