/*
 * Plays the message endpoints of a homeserver from memory. Requests reach handle() through the
 * server's unmatched hook; it looks at the scripted failure first, then the bearer token, then the
 * two routes. Sent messages go into the same per-room vectors that addEvent() seeds and events()
 * copies out, so a test can check either side. One mutex guards this state, so tests may call in
 * while requests are being answered.
 */
#include "support/fake_matrix_rooms.h"

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

namespace fenno::test {

namespace {

FakeResponse matrixError(int status, const std::string& code, const std::string& message) {
  return {status, nlohmann::json{{"errcode", code}, {"error", message}}.dump(), "application/json"};
}

}  // namespace

FakeMatrixRooms::FakeMatrixRooms() {
  server_.onUnmatched([this](const RecordedRequest& r) { return handle(r); });
}

void FakeMatrixRooms::addToken(const std::string& token, const std::string& userID) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_[token] = userID;
}

// A given ID is kept as it is. Generated ones share their counter with sent messages: after
// "$seeded1" the first send becomes "$event2".
void FakeMatrixRooms::addEvent(const std::string& room, Event event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (event.eventID.empty()) event.eventID = "$seeded" + std::to_string(nextEvent_++);
  rooms_[room].push_back(std::move(event));
}

void FakeMatrixRooms::failWith(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays in force for later requests and is checked before the token, so requests without a token
  // get it too.
  failure_ = FakeResponse{status, std::move(body), "application/json"};
}

std::vector<FakeMatrixRooms::Event> FakeMatrixRooms::events(const std::string& room) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rooms_.find(room);
  return it == rooms_.end() ? std::vector<Event>{} : it->second;
}

// Holds mu_ throughout, and the mutex is not recursive: calling events() or addEvent() from here
// would deadlock.
FakeResponse FakeMatrixRooms::handle(const RecordedRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return *failure_;
  std::string auth = req.header("authorization");
  // rfind() from position 0 is a prefix test; the 7 below is the length of "Bearer ".
  if (auth.rfind("Bearer ", 0) != 0) return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
  std::string token = auth.substr(7);
  auto who = tokens_.find(token);
  if (who == tokens_.end()) return matrixError(401, "M_UNKNOWN_TOKEN", "Unknown access token");

  // Matched against the still encoded path, so a "%2F" inside a room ID does not split the
  // segment; decoding follows the match.
  static const std::regex sendRe("/_matrix/client/v3/rooms/([^/]+)/send/m\\.room\\.message/([^/]+)");
  static const std::regex messagesRe("/_matrix/client/v3/rooms/([^/]+)/messages");
  std::smatch m;
  if (req.method == "PUT" && std::regex_match(req.rawPath, m, sendRe)) {
    std::string room = percentDecode(m[1].str());
    std::string txn = percentDecode(m[2].str());
    // With exceptions off, bad JSON gives a discarded value. That is no object either, so it gets
    // the same 400 as an array or a string.
    auto content = nlohmann::json::parse(req.body, nullptr, false);
    if (!content.is_object()) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
    // Keyed by token, not user: two tokens of one user can use the same transaction ID and store
    // two events.
    auto key = std::make_pair(token, txn);
    if (auto seen = txns_.find(key); seen != txns_.end()) {
      return {200, nlohmann::json{{"event_id", seen->second}}.dump(), "application/json"};
    }
    Event ev;
    ev.eventID = "$event" + std::to_string(nextEvent_++);
    ev.sender = who->second;
    ev.type = "m.room.message";
    ev.originServerTS = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ev.contentJSON = content.dump();
    rooms_[room].push_back(ev);
    txns_[key] = ev.eventID;
    return {200, nlohmann::json{{"event_id", ev.eventID}}.dump(), "application/json"};
  }
  if (req.method == "GET" && std::regex_match(req.rawPath, m, messagesRe)) {
    std::string room = percentDecode(m[1].str());
    long limit = 10;
    std::smatch lm;
    // The group before "limit" keeps a longer parameter name ending in it from matching:
    // "dir=b&limit=3" gives 3.
    static const std::regex limitRe("(?:^|&)limit=(-?[0-9]+)");
    if (std::regex_search(req.rawQuery, lm, limitRe)) limit = std::stol(lm[1].str());
    if (limit <= 0) limit = 10;  // as Synapse treats it
    nlohmann::json chunk = nlohmann::json::array();
    const auto& evs = rooms_[room];
    // Walks the oldest-first vector backwards: of 12 events with limit 10, the last ten come out,
    // newest first.
    for (auto it = evs.rbegin(); it != evs.rend() && static_cast<long>(chunk.size()) < limit; ++it) {
      nlohmann::json e = {{"event_id", it->eventID},
                          {"sender", it->sender},
                          {"type", it->type},
                          {"origin_server_ts", it->originServerTS},
                          {"room_id", room}};
      // parse() throws on malformed text, so seeded contentJSON must be valid JSON or empty.
      if (!it->contentJSON.empty()) e["content"] = nlohmann::json::parse(it->contentJSON);
      chunk.push_back(e);
    }
    return {200, nlohmann::json{{"chunk", chunk}, {"start", "t1"}, {"end", "t0"}}.dump(), "application/json"};
  }
  return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

}  // namespace fenno::test
