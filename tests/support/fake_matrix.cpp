/*
 * Plays a Matrix homeserver whose state is one growing log, items_, that holds events and
 * invitations of all rooms. An index into that log is a stream position, and the sync and paging
 * tokens are such positions with a letter in front. Test methods append under mu_ and notify cv_,
 * which wakes a sync() waiting for news. Requests enter through handle(), which checks the
 * scripted failure and the access token before it looks at the path. Helpers named ...Locked, and
 * syncBody(), expect the caller to hold mu_.
 */
#include "support/fake_matrix.h"

#include <chrono>
#include <regex>

#include "base/json.h"

namespace fenno::test {

namespace {

FakeResponse matrixError(int status, const std::string& code, const std::string& message) {
  Json e = Json::object();
  e["errcode"] = code;
  e["error"] = message;
  return FakeResponse::json(status, e.dump());
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FakeMatrix::FakeMatrix() {
  // No routes are set on server_, so its catch-all passes every request to handle().
  server_.onUnmatched([this](const RecordedRequest& r) { return handle(r); });
}

FakeMatrix::FakeMatrix(const std::string& token, std::string mxid) : FakeMatrix() {
  // mxid_ is also the user whose joins and invitations the fake writes, whichever token a request
  // carries.
  mxid_ = std::move(mxid);
  addToken(token, mxid_);
}

// A sync may be waiting on this class's cv_, which server_.stop() does not notify. Setting
// stopping_ and waking it first lets stop() join the server thread without sitting out the rest of
// the poll.
FakeMatrix::~FakeMatrix() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void FakeMatrix::addToken(const std::string& token, const std::string& userID) {
  std::lock_guard lock(mu_);
  tokens_[token] = userID;
}

// Fills in the id and time only where the event has none, so a test can fix both; a time of 0
// counts as none. It does not notify cv_, so the caller has to, or a waiting sync stays asleep.
void FakeMatrix::appendLocked(const std::string& room, Event event) {
  if (event.eventID.empty()) event.eventID = "$event" + std::to_string(nextEvent_++);
  if (event.originServerTS == 0) event.originServerTS = nowMillis();
  items_.push_back(Item{room, false, std::move(event), ""});
}

void FakeMatrix::addEvent(const std::string& room, Event event) {
  {
    std::lock_guard lock(mu_);
    appendLocked(room, std::move(event));
  }
  cv_.notify_all();
}

void FakeMatrix::addEvent(const std::string& room, const std::string& sender, const std::string& type,
                          const std::string& content) {
  addEvent(room, Event{"", sender, type, 0, content});
}

std::string FakeMatrix::addText(const std::string& room, const std::string& sender, const std::string& body) {
  Json content = Json::object();
  content["msgtype"] = "m.text";
  content["body"] = body;
  std::string id;
  {
    std::lock_guard lock(mu_);
    appendLocked(room, Event{"", sender, "m.room.message", 0, content.dump()});
    // Read under the same lock as the append, so back() is still this event and not one from
    // another thread.
    id = items_.back().event.eventID;
  }
  cv_.notify_all();
  return id;
}

void FakeMatrix::addEdit(const std::string& room, const std::string& sender, const std::string& original,
                         const std::string& newText, const std::string& body) {
  // An edit (event_replacements.md): a new m.room.message with the new
  // content in m.new_content and a relation of type m.replace.
  Json content = Json::object();
  content["msgtype"] = "m.text";
  // The top-level body is what a client that does not understand edits shows; newText is the
  // replacement itself.
  content["body"] = body;
  content["m.new_content"]["msgtype"] = "m.text";
  content["m.new_content"]["body"] = newText;
  content["m.relates_to"]["rel_type"] = "m.replace";
  content["m.relates_to"]["event_id"] = original;
  addEvent(room, sender, "m.room.message", content.dump());
}

void FakeMatrix::addAlias(const std::string& alias, const std::string& room) {
  std::lock_guard lock(mu_);
  aliases_[alias] = room;
}

void FakeMatrix::shareHistory(const std::string& room) {
  std::lock_guard lock(mu_);
  // Takes effect only for a room whose join is recorded in joinIndex_, because syncBody() looks
  // for that join in the range it reports.
  sharedHistory_.insert(room);
}

void FakeMatrix::joinElsewhere(const std::string& room) {
  {
    std::lock_guard lock(mu_);
    // Joins without a /join request: no invitation is needed and nothing is added to joins_.
    joinLocked(room);
  }
  cv_.notify_all();
}

void FakeMatrix::joinLocked(const std::string& room) {
  // A repeated join changes nothing, so joinIndex_ keeps the position of the first one and no
  // second member event appears.
  if (joined_.count(room) != 0) return;
  joined_.insert(room);
  // Taken before the append so that it is the join event's own index: with 5 items in the log, the
  // join is stored as 5 and lands in items_[5].
  joinIndex_[room] = items_.size();
  Event join{"", mxid_, "m.room.member", 0, R"({"membership":"join"})", mxid_,
             invited_.count(room) != 0 ? R"({"prev_content":{"membership":"invite"}})" : ""};
  appendLocked(room, std::move(join));
}

// Tells whether a sync may show this item as a timeline event. With a join at 5, item 4 is hidden
// and item 5, the join itself, is shown. A room from joinedAtStart() has no entry in joinIndex_,
// so all its events pass.
bool FakeMatrix::listedLocked(std::size_t index) const {
  const Item& it = items_[index];
  if (it.invite || joined_.count(it.room) == 0) return false;
  auto join = joinIndex_.find(it.room);
  return join == joinIndex_.end() || index >= join->second;
}

void FakeMatrix::invite(const std::string& room, const std::string& inviter) {
  Json entry = Json::object();
  // Without an inviter the entry stays an empty object, so the client learns of the room but not
  // who invited it.
  if (!inviter.empty()) {
    Json name = Json::object();
    name["type"] = "m.room.name";
    name["sender"] = inviter;
    name["state_key"] = "";
    name["content"]["name"] = "a room";
    Json member = Json::object();
    member["type"] = "m.room.member";
    member["sender"] = inviter;
    member["state_key"] = mxid_;
    member["content"]["membership"] = "invite";
    entry["invite_state"]["events"] = Json::array({name, member});
  }
  {
    std::lock_guard lock(mu_);
    invited_.insert(room);
    // An invitation takes a position in the log like an event, which is what lets it end a long
    // poll and move next_batch on.
    items_.push_back(Item{room, true, {}, entry.dump()});
  }
  cv_.notify_all();
}

void FakeMatrix::joinedAtStart(const std::string& room) {
  std::lock_guard lock(mu_);
  // Writes no join event and no joinIndex_ entry, so the room's whole history is visible. A later
  // joinLocked() for it returns at once.
  joined_.insert(room);
}

void FakeMatrix::failJoin(const std::string& room) {
  std::lock_guard lock(mu_);
  failJoin_.insert(room);
}

void FakeMatrix::failNextSyncs(int n) {
  std::lock_guard lock(mu_);
  failSyncs_ = n;
}

void FakeMatrix::failNextMessages(int n) {
  std::lock_guard lock(mu_);
  failMessages_ = n;
}

void FakeMatrix::failWith(int status, std::string body) {
  std::lock_guard lock(mu_);
  // From here on this answer is given to every request, whatever its path or token.
  failure_ = FakeResponse::json(status, std::move(body));
}

std::vector<FakeMatrix::Event> FakeMatrix::events(const std::string& room) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Item& it : items_) {
    // Gives the room's whole log, including events from before the join that a sync would hide.
    if (!it.invite && it.room == room) out.push_back(it.event);
  }
  return out;
}

namespace {

Json eventJson(const FakeMatrix::Event& e) {
  Json ev = Json::object();
  ev["type"] = e.type;
  ev["sender"] = e.sender;
  if (!e.contentJSON.empty()) ev["content"] = Json::parse(e.contentJSON);
  // An empty state key is still written, because its presence is what marks a state event; only an
  // unset one is left out.
  if (e.stateKey) ev["state_key"] = *e.stateKey;
  if (!e.unsignedJSON.empty()) ev["unsigned"] = Json::parse(e.unsignedJSON);
  ev["event_id"] = e.eventID;
  ev["origin_server_ts"] = e.originServerTS;
  return ev;
}

// A stream position from a token ("b12", "p12", "t12"); `fallback` when
// there is none.
std::size_t positionOf(const std::string& token, std::size_t fallback) {
  // The letter is skipped without being checked, so a "b" or "p" token from a sync works as `from`
  // in /messages just as a "t" token does.
  if (token.size() < 2) return fallback;
  return std::stoul(token.substr(1));
}

}  // namespace

FakeResponse FakeMatrix::handle(const RecordedRequest& req) {
  // Held for the whole request, so each answer reflects one state of the log. It is a unique_lock
  // because sync() has to release it while it waits.
  std::unique_lock lock(mu_);
  if (failure_) return *failure_;
  const std::string auth = req.header("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
  const std::string token = auth.substr(7);
  const auto who = tokens_.find(token);
  if (who == tokens_.end()) return matrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token");

  static const std::string api = "/_matrix/client/v3/";
  if (req.method == "GET" && req.path == api + "account/whoami") {
    whoami_.add(recordedFrom(req));
    Json answer = Json::object();
    answer["user_id"] = who->second;
    return FakeResponse::json(200, answer.dump());
  }
  if (req.method == "GET" && req.path == api + "sync") return sync(req, lock);
  if (req.method == "POST" && req.path.rfind(api + "join/", 0) == 0) {
    // The path is already decoded, so the rest after "join/" is the room as the client named it.
    const std::string room = req.path.substr(api.size() + 5);
    // Only an invited room can be joined this way. The request is recorded before failJoin_ is
    // checked, so a refused join shows up in joins_ while the room stays unjoined.
    if (invited_.count(room) == 0) return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
    joins_.add(recordedFrom(req));
    if (failJoin_.count(room) != 0) return FakeResponse::json(403, R"({"errcode":"M_FORBIDDEN"})");
    joinLocked(room);
    cv_.notify_all();
    Json answer = Json::object();
    answer["room_id"] = room;
    return FakeResponse::json(200, answer.dump());
  }

  static const std::string directory = api + "directory/room/";
  if (req.method == "GET" && req.path.rfind(directory, 0) == 0) {
    // GET /directory/room/{roomAlias} (directory.yaml): room_id and servers,
    // or 404 M_NOT_FOUND.
    const std::string alias = req.path.substr(directory.size());
    auto it = aliases_.find(alias);
    if (it == aliases_.end()) return matrixError(404, "M_NOT_FOUND", "Room alias " + alias + " not found");
    Json answer = Json::object();
    answer["room_id"] = it->second;
    answer["servers"] = Json::array({"ex.org"});
    return FakeResponse::json(200, answer.dump());
  }

  static const std::regex sendRe("/_matrix/client/v3/rooms/([^/]+)/send/m\\.room\\.message/([^/]+)");
  static const std::regex messagesRe("/_matrix/client/v3/rooms/([^/]+)/messages");
  std::smatch m;
  // rooms/{roomId}/send and /messages (room_send.yaml, message_pagination.yaml):
  // roomId has the pattern ^!, so an alias is no room here.
  auto notARoomID = [](const std::string& room) {
    return matrixError(400, "M_INVALID_PARAM", "'" + room + "' is not a room ID (it must start with '!')");
  };
  // Matched on the raw path so that an escaped "/" inside a room or transaction id does not split
  // the segment; each part is decoded afterwards.
  if (req.method == "PUT" && std::regex_match(req.rawPath, m, sendRe)) {
    const std::string room = percentDecode(m[1].str());
    if (room.rfind('!', 0) != 0) return notARoomID(room);
    const std::string txn = percentDecode(m[2].str());
    auto content = jsonParse(req.body);
    if (!content.ok() || !content->is_object()) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
    // Makes sending idempotent: a retry with the same token and transaction id gets the first
    // event's id back and appends nothing, even if its body differs. The same transaction id under
    // another token is a new message.
    const auto key = std::make_pair(token, txn);
    auto seen = txns_.find(key);
    if (seen == txns_.end()) {
      appendLocked(room, Event{"", who->second, "m.room.message", 0, content->dump()});
      seen = txns_.emplace(key, items_.back().event.eventID).first;
      cv_.notify_all();
    }
    Json answer = Json::object();
    answer["event_id"] = seen->second;
    return FakeResponse::json(200, answer.dump());
  }
  if (req.method == "GET" && std::regex_match(req.rawPath, m, messagesRe)) {
    const std::string room = percentDecode(m[1].str());
    if (room.rfind('!', 0) != 0) return notARoomID(room);
    long limit = 10;
    std::smatch lm;
    // The leading group ties the name to the start of a parameter, so "xlimit=5" is not taken for
    // a limit.
    static const std::regex limitRe("(?:^|&)limit=(-?[0-9]+)");
    if (std::regex_search(req.rawQuery, lm, limitRe)) limit = std::stol(lm[1].str());
    if (limit <= 0) limit = 10;  // as Synapse treats it
    const std::string dir = req.queryValue("dir");
    if (dir != "b" && dir != "f") return matrixError(400, "M_INVALID_PARAM", "Unknown dir");
    // Counted down only after the room and direction have passed their checks, so a rejected
    // request does not use up a planned failure.
    if (failMessages_ > 0) {
      --failMessages_;
      return FakeResponse::json(500, R"({"errcode":"M_UNKNOWN"})");
    }
    // Tokens (sync's next_batch and prev_batch, our start and end) are
    // positions between events; without `from`, from the end of the
    // history (dir=b) or its start (dir=f).
    const bool back = dir == "b";
    const std::size_t from = positionOf(req.queryValue("from"), back ? items_.size() : 0);
    const std::string toToken = req.queryValue("to");
    const std::size_t to = positionOf(toToken, back ? 0 : items_.size());
    Json chunk = Json::array();
    std::size_t last = from;
    bool more = false;
    for (std::size_t n = 0; n < items_.size(); ++n) {
      // Walks the log newest first for dir=b and oldest first for dir=f.
      const std::size_t i = back ? items_.size() - 1 - n : n;
      // Position k lies just before items_[k]. Going back from 5 therefore starts at item 4, and
      // going forward from 5 starts at item 5; `to` bounds the other end.
      if (back ? (i >= from || i < to) : (i < from || i >= to)) continue;
      if (items_[i].invite || items_[i].room != room) continue;
      // Tested only when a further matching event turns up, so `more` means that one really is
      // left. A page that is exactly full at the end of the history gets no `end`.
      if (static_cast<long>(chunk.size()) == limit) {
        more = true;
        break;
      }
      Json e = eventJson(items_[i].event);
      e["room_id"] = room;
      chunk.push_back(e);
      // The position just past this event in the reading direction. With events 0 to 4 and limit
      // 2, going back from 5 returns 4 and 3 and ends at "t3", so the next page starts with 2.
      // Going forward from 0 returns 0 and 1 and ends at "t2".
      last = back ? i : i + 1;
    }
    Json answer = Json::object();
    answer["chunk"] = chunk;
    answer["start"] = std::string("t").append(std::to_string(from));
    // No `end` once nothing more is there (message_pagination.yaml).
    if (more) answer["end"] = std::string("t").append(std::to_string(last));
    return FakeResponse::json(200, answer.dump());
  }
  return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

// Must be called with the lock held. The request is recorded first, so syncs that are refused or
// made to fail are counted as well.
FakeResponse FakeMatrix::sync(const RecordedRequest& req, std::unique_lock<std::mutex>& lock) {
  syncs_.add(recordedFrom(req));
  const std::string since = req.queryValue("since");
  // "b12" resumes at item 12, the first one the client has not been given; without `since` the
  // sync starts from the beginning.
  const std::size_t from = since.empty() ? 0 : std::stoul(since.substr(1));
  // A filter given inline (sync.yaml `filter`, filter.yaml RoomFilter):
  // room.timeline.limit caps each room's timeline; without one, Synapse's
  // default of 10 applies (the definition leaves it to the server).
  long timelineLimit = 10;
  const std::string filter = req.queryValue("filter");
  if (!filter.empty()) {
    auto f = jsonParse(filter);
    if (!f.ok() || !f->is_object()) return matrixError(400, "M_NOT_JSON", "filter is not JSON");
    const Json* room = f->contains("room") ? &(*f)["room"] : nullptr;
    if (room && room->contains("timeline") && (*room)["timeline"].contains("limit"))
      timelineLimit = (*room)["timeline"]["limit"].get<long>();
  }
  // A long poll waits for news; the initial sync answers at once.
  if (!since.empty()) {
    // Returns at once if the log has already grown past `from`. An item for any room ends the
    // wait, even one the client may not see, so the answer can hold empty timelines; so can the
    // one after two quiet seconds.
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || items_.size() > from; });
  }
  // Checked after the wait, so a failure planned while a poll is waiting hits that poll.
  if (failSyncs_ > 0) {
    --failSyncs_;
    return FakeResponse::json(500, R"({"errcode":"M_UNKNOWN"})");
  }
  return FakeResponse::json(200, syncBody(from, items_.size(), timelineLimit));
}

// Reports the items from `from` up to but not including `to`. Every joined room gets an entry,
// with an empty event list if nothing happened in it.
std::string FakeMatrix::syncBody(std::size_t from, std::size_t to, long timelineLimit) const {
  Json join = Json::object();
  for (const std::string& room : joined_) {
    std::vector<std::pair<std::size_t, Json>> listed;  // (position, event)
    // The sync that brings a join into a room with shared history brings
    // the room's earlier events too (history_visibility "shared").
    auto joinAt = joinIndex_.find(room);
    if (joinAt != joinIndex_.end() && joinAt->second >= from && joinAt->second < to &&
        sharedHistory_.count(room) != 0) {
      // Adds everything before the join, while the loop below drops those same items through
      // listedLocked(), so nothing appears twice. With from = 3, a join at 5 and events at 1 and
      // 4, this loop adds 1 and 4 and the next one adds 5, which keeps the positions in order.
      for (std::size_t i = 0; i < joinAt->second; ++i) {
        if (!items_[i].invite && items_[i].room == room) listed.emplace_back(i, eventJson(items_[i].event));
      }
    }
    for (std::size_t i = from; i < to; ++i) {
      if (items_[i].room == room && listedLocked(i)) listed.emplace_back(i, eventJson(items_[i].event));
    }
    Json timeline = Json::object();
    timeline["limited"] = false;
    // Keeps the newest events. With items 0 to 11 listed and a limit of 10, 0 and 1 are dropped
    // and prev_batch is "p2", from which /messages going back starts at item 1.
    if (listed.size() > static_cast<std::size_t>(timelineLimit)) {
      listed.erase(listed.begin(), listed.end() - timelineLimit);
      timeline["limited"] = true;
      // Where a client pages back from to fill the gap.
      timeline["prev_batch"] = std::string("p").append(std::to_string(listed.front().first));
    }
    Json events = Json::array();
    for (auto& [pos, e] : listed) events.push_back(std::move(e));
    timeline["events"] = events;
    join[room]["timeline"] = timeline;
  }
  Json invite = Json::object();
  // An invitation is reported by a sync whose range covers its position, so a client that resumes
  // after it does not get it again. Of two for the same room in one range, the later one stands.
  for (std::size_t i = from; i < to; ++i) {
    const Item& it = items_[i];
    // Pending invitations show up until joined.
    if (it.invite && joined_.count(it.room) == 0) invite[it.room] = Json::parse(it.inviteJSON);
  }
  Json out = Json::object();
  // One past the last item reported, so the next sync neither repeats an item nor skips one.
  out["next_batch"] = std::string("b").append(std::to_string(to));
  out["rooms"]["join"] = join;
  out["rooms"]["invite"] = invite;
  out["account_data"] = Json::object();
  return out.dump();
}

}  // namespace fenno::test
