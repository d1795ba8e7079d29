/*
 * Adds the status subcommand, which asks a running dispatcher for its slots and its queue and
 * prints both as a table or as one JSON object. Each answer is fetched, decoded into flat structs
 * and only then rendered, so the two output forms work from the same values. Nothing is printed
 * until both answers have been read and decoded: an error leaves no partial output. The two
 * requests are separate, so a change between them can show in one half and not in the other.
 */
#include "dispatcher/status.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/command.h"
#include "shell/output.h"

namespace fenno {

namespace {

struct statusOptions {
  std::string dispatcherURL;
  std::string format;
};

// One slot flattened for output. Zero values mean "none": the table shows a zero number, an empty
// repository or an unset time as a dash. The lost fields have meaning only while lost is true.
struct statusSlot {
  std::string name;
  std::string url;
  std::string status;
  std::string repo;
  int64_t issue = 0;
  Time since;
  int64_t openedPR = 0;
  int64_t assignment = 0;
  // A lost slot: what it had, and since when it is lost.
  bool lost = false;
  std::string lostRepo;
  int64_t lostIssue = 0;
  int64_t lostAssignment = 0;
  Time lostAt;
};

// A queued request flattened from its intent and the members of its evt object. A request without
// a repository is shown in the table under its matrixRoomID.
struct statusQueued {
  std::string repo;
  int64_t issue = 0;
  std::string intent;
  std::string title;
  std::string user;
  std::string matrixRoomID;
};

// /slots and /queue wait behind a routing decision, which may take a few
// slow network calls.
constexpr std::chrono::seconds statusTimeout{15};

// The path is appended as it stands, so base must not end in a slash; runDispatcherStatus trims
// it. The path also goes into the parse error, to tell which of the two answers was unreadable.
Result<Json> statusGet(const HttpClient& client, const std::string& base, const std::string& path) {
  auto resp = client.get(base + path);
  if (!resp.ok()) return resp.error();
  // A redirect status that gets this far is an error too, as its body is not the document asked
  // for.
  if (resp->status >= 300) {
    return makeError(fmt::format("dispatcher returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto j = jsonParse(resp->body);
  if (!j.ok()) return wrapError("reading " + path + ": ", j.error());
  return std::move(*j);
}

Result<std::vector<statusSlot>> decodeSlots(const Json& doc) {
  if (!doc.is_object()) return wrapError("reading /slots: ", jsonTypeError("", "an object", doc));
  std::vector<statusSlot> slots;
  const Json* members = jsonFindMember(doc, "slots");
  // An answer without a slots member is read as a dispatcher with no slots, not as an error.
  if (members == nullptr) return slots;
  if (auto err = jsonExpectObject(*members, "slots")) return wrapError("reading /slots: ", err);
  for (const auto& [name, v] : members->items()) {
    const std::string at = jsonPathMember("slots", name);
    if (!v.is_object()) return wrapError("reading /slots: ", jsonTypeError(at, "an object", v));
    statusSlot s;
    s.name = name;
    if (const Json* config = jsonFindMember(v, "Config"); config != nullptr && config->is_object()) {
      s.url = jsonString(*config, "URL");
    }
    // Each step from here on runs only while err is empty, so the first member that doesn't fit
    // ends the decoding and is the one named in the message.
    Error err = jsonGet(v, "status", s.status, at);
    if (!err) err = jsonGet(v, "assigned_repo", s.repo, at);
    if (!err) err = jsonGet(v, "assigned_issue", s.issue, at);
    if (!err) err = jsonGet(v, "opened_pr", s.openedPR, at);
    if (!err) err = jsonGet(v, "assignment", s.assignment, at);
    // After an earlier error the lookup is skipped, which keeps that error from being overwritten
    // below. A null member means the same as an absent one: the slot is not lost.
    if (const Json* lost = err ? nullptr : jsonFindMember(v, "lost"); lost != nullptr && !lost->is_null()) {
      const std::string lat = jsonPathMember(at, "lost");
      s.lost = true;
      err = lost->is_object() ? Error() : jsonTypeError(lat, "an object", *lost);
      if (!err) err = jsonGet(*lost, "repo", s.lostRepo, lat);
      if (!err) err = jsonGet(*lost, "issue", s.lostIssue, lat);
      if (!err) err = jsonGet(*lost, "assignment", s.lostAssignment, lat);
      if (!err) err = jsonGetTime(*lost, "at", s.lostAt, lat);
    }
    // Read as text first, because an empty string is allowed here and means no time. Text that is
    // present but doesn't parse fails the whole answer instead of passing for a free slot.
    std::string since;
    if (!err) err = jsonGet(v, "assigned_at", since, at);
    if (!err && !since.empty()) {  // a free slot's zero time stays unset
      auto t = parseRFC3339(since);
      if (t.ok()) {
        s.since = *t;
      } else {
        err = jsonExpectedError(jsonPathMember(at, "assigned_at"), "an RFC 3339 time", quote(since));
      }
    }
    if (err) return wrapError("reading /slots: ", err);
    slots.push_back(std::move(s));
  }
  return slots;
}

Result<std::vector<statusQueued>> decodeQueue(const Json& doc) {
  std::vector<statusQueued> queue;
  if (auto err = jsonExpectArray(doc)) return wrapError("reading /queue: ", err);
  // The array check lets null through, and a null queue is an empty one.
  if (doc.is_null()) return queue;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    const std::string at = jsonPathItem("", i);
    statusQueued q;
    Error err = item.is_object() ? Error() : jsonTypeError(at, "an object", item);
    if (!err) err = jsonGet(item, "intent", q.intent, at);
    // An item without evt is kept: its repository and issue stay at their defaults and show as
    // dashes in the table.
    const Json* evt = err ? nullptr : jsonFindMember(item, "evt");
    if (evt != nullptr) {
      const std::string evtAt = jsonPathMember(at, "evt");
      err = evt->is_object() ? Error() : jsonTypeError(evtAt, "an object", *evt);
      if (!err) err = jsonGet(*evt, "repo", q.repo, evtAt);
      if (!err) err = jsonGet(*evt, "issue", q.issue, evtAt);
      if (!err) err = jsonGet(*evt, "title", q.title, evtAt);
      if (!err) err = jsonGet(*evt, "user", q.user, evtAt);
      if (!err) err = jsonGet(*evt, "matrix_room_id", q.matrixRoomID, evtAt);
    }
    if (err) return wrapError("reading /queue: ", err);
    queue.push_back(std::move(q));
  }
  return queue;
}

// The keys are what scripts read and are listed again in the command's help text, so a change here
// needs one there. Every key is written for each slot and request, with empty or zero values where
// there is nothing, and lost is null unless the slot is lost.
Json statusJson(const std::vector<statusSlot>& slots, const std::vector<statusQueued>& queue) {
  Json out = Json::object();
  out["slots"] = Json::array();
  for (const auto& s : slots) {
    Json j = Json::object();
    j["name"] = s.name;
    j["url"] = s.url;
    j["status"] = s.status;
    j["assigned_repo"] = s.repo;
    j["assigned_issue"] = s.issue;
    j["assigned_at"] = jsonTime(s.since);
    j["opened_pr"] = s.openedPR;
    j["assignment"] = s.assignment;
    if (s.lost) {
      Json l = Json::object();
      l["repo"] = s.lostRepo;
      l["issue"] = s.lostIssue;
      l["assignment"] = s.lostAssignment;
      l["at"] = jsonTime(s.lostAt);
      j["lost"] = std::move(l);
    } else {
      j["lost"] = nullptr;
    }
    out["slots"].push_back(std::move(j));
  }
  out["queue"] = Json::array();
  for (const auto& q : queue) {
    Json j = Json::object();
    j["repo"] = q.repo;
    j["issue"] = q.issue;
    j["intent"] = q.intent;
    j["title"] = q.title;
    j["user"] = q.user;
    j["matrix_room_id"] = q.matrixRoomID;
    out["queue"].push_back(std::move(j));
  }
  return out;
}

std::string dashIfEmpty(std::string s) { return s.empty() ? "-" : s; }
// Zero is how the decoded structs say "no number", so issue, assignment and pull request 0 all
// show as a dash.
std::string numberOrDash(int64_t n) { return n == 0 ? "-" : std::to_string(n); }

// Adds one blank after the padded cell, so that a cell filling its whole width still stands apart
// from the next.
void appendCell(std::string& out, std::string_view cell, std::size_t width) {
  out += padRight(cell, width);
  out += ' ';
}

// One table: the slots in the dispatcher's order, then the queue, oldest
// first. Over-long cells are cut; --format json has the whole values.
std::string statusTable(const std::vector<statusSlot>& slots, const std::vector<statusQueued>& queue) {
  std::string out;
  const auto row = [&out](std::string_view slot, std::string_view status, std::string_view repo,
                          std::string_view issue, std::string_view assignment, std::string_view since,
                          std::string_view pr, std::string_view intent) {
    appendCell(out, cutRunes(slot, 16), 16);
    appendCell(out, cutRunes(status, 8), 8);
    appendCell(out, cutRunes(repo, 24), 24);
    // Numbers go in without a cut, unlike the text cells before them: a shortened number would
    // read as a different one.
    appendCell(out, issue, 6);
    appendCell(out, assignment, 13);
    appendCell(out, since, 19);
    appendCell(out, pr, 9);
    out += intent;
    // No trailing blanks after an empty last column.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  };
  row("SLOT", "STATUS", "REPO", "ISSUE", "ASSIGNMENT", "SINCE", "OPENED_PR", "INTENT");
  // The seven fixed columns take 16+8+24+6+13+19+9 = 95 characters and their separators 7, so the
  // intent starts after 102 and the rule runs 12 further. A changed column width needs a new
  // length here.
  out += std::string(114, '-') + "\n";
  const auto when = [](const Time& t) { return t.isZero() ? std::string("-") : formatTime(t, "%Y-%m-%d %H:%M:%S"); };
  for (const auto& s : slots) {
    // The repository, issue, assignment and time come from the lost work here, not from the slot's
    // current assignment; the pull request is still the slot's own.
    if (s.lost) {  // what it had, since it was lost
      row(s.name, s.status, dashIfEmpty(s.lostRepo), numberOrDash(s.lostIssue), numberOrDash(s.lostAssignment),
          when(s.lostAt), numberOrDash(s.openedPR), "");
      continue;
    }
    row(s.name, s.status, dashIfEmpty(s.repo), numberOrDash(s.issue), numberOrDash(s.assignment), when(s.since),
        numberOrDash(s.openedPR), "");
  }
  int position = 0;
  for (const auto& q : queue) {
    std::string intent = q.intent;
    // Line breaks and tabs in a request's text would break the row or shift its columns, so each
    // becomes a blank.
    for (char& c : intent) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    if (intent.size() > 60) intent = cutRunes(intent, 57) + "...";
    // Counting starts at 1 with the oldest request, so the first row reads "queued 1". The
    // repository is preferred, then the room, then a dash. Assignment, time and pull request are
    // always dashes, as a waiting request has none to show.
    row(fmt::format("queued {}", ++position), "queued", dashIfEmpty(q.repo.empty() ? q.matrixRoomID : q.repo),
        numberOrDash(q.issue), "-", "-", "-", intent);
  }
  return out;
}

Error runDispatcherStatus(const statusOptions& o) {
  const std::string base = trimTrailingSlashes(o.dispatcherURL);
  const HttpClient client(statusTimeout);
  auto slotsDoc = statusGet(client, base, "/slots");
  if (!slotsDoc.ok()) return wrapError("reading slots: ", slotsDoc.error());
  auto queueDoc = statusGet(client, base, "/queue");
  if (!queueDoc.ok()) return wrapError("reading queue: ", queueDoc.error());
  // Decoding starts only when both fetches have succeeded, so a failed connection is reported
  // ahead of a document that doesn't fit.
  auto slots = decodeSlots(*slotsDoc);
  if (!slots.ok()) return slots.error();
  auto queue = decodeQueue(*queueDoc);
  if (!queue.ok()) return queue.error();
  if (wantsJson(o.format)) {
    printJson(statusJson(*slots, *queue));
    return {};
  }
  stdoutWrite(statusTable(*slots, *queue));
  return {};
}

}  // namespace

void addDispatcherStatusCommand(cli::Command& dispatcherGroup) {
  // Shared because the options outlive this function: the flags write through pointers into the
  // object, and the copy captured by the run callback keeps it alive until the command runs.
  auto o = std::make_shared<statusOptions>();
  cli::Command& cmd = dispatcherGroup.add("status", "Show the dispatcher's slots and queue");
  cmd.longHelp =
      "Show a running dispatcher's slots and queue in one table: each slot with\n"
      "its status, the repository and issue it works on, its assignment number,\n"
      "since when, and the pull request it opened (a lost slot shows what it had\n"
      "and since when it is lost); then the queued requests, oldest first, with their\n"
      "repository (or chat room), issue and intent. It reads the dispatcher's\n"
      "/slots and /queue endpoints.\n\n"
      "With --format json it prints one JSON object with the keys slots (an array\n"
      "of objects with name, url, status, assigned_repo, assigned_issue,\n"
      "assigned_at (RFC 3339, null when free), opened_pr, assignment (0 when\n"
      "none) and lost (null, or repo, issue, assignment and at of the work it had))\n"
      "and queue (an array,\n"
      "oldest first, of objects with repo, issue, intent, title, user and\n"
      "matrix_room_id).\n\n"
      "Examples:\n"
      "  fenno dispatcher status\n"
      "  fenno dispatcher status --dispatcher http://127.0.0.1:18081 --format json";
  cmd.args = cli::ArgRule::none();
  cmd.flagString("dispatcher", &o->dispatcherURL, "http://127.0.0.1:18081", "dispatcher base URL");
  cmd.flagString("format", &o->format, "table", formatFlagHelp);
  cmd.flagValues("format", {"table", "json"});
  // The options are read when the callback runs, after the flags have been parsed, and not at
  // registration.
  cmd.run = [o](cli::Invocation&) { return runDispatcherStatus(*o); };
}

}  // namespace fenno
