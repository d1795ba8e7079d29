#include "support/fake_matrix.h"

#include "base/json.h"

namespace fenno::fakes {

namespace {
const char* const kUnknownToken = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})";
}

FakeMatrix::FakeMatrix(std::string token, std::string mxid)
    : token_(std::move(token)), mxid_(std::move(mxid)) {
  server_.setFallback(test::FakeResponse::json(404, R"({"errcode":"M_UNRECOGNIZED"})"));
  server_.onHandler("GET", "/_matrix/client/v3/account/whoami", [this](const test::RecordedRequest& req) {
    if (!authorized(req)) return test::FakeResponse::json(401, kUnknownToken);
    whoami_.add(recordedFrom(req));
    return test::FakeResponse::json(200, "{\"user_id\":\"" + mxid_ + "\"}");
  });
  server_.onHandler("GET", "/_matrix/client/v3/sync",
                    [this](const test::RecordedRequest& req) { return sync(req); });
}

bool FakeMatrix::authorized(const test::RecordedRequest& req) const {
  return req.header("authorization") == "Bearer " + token_;
}

test::FakeResponse FakeMatrix::sync(const test::RecordedRequest& req) {
  if (!authorized(req)) return test::FakeResponse::json(401, kUnknownToken);
  syncs_.add(recordedFrom(req));
  std::unique_lock lock(mu_);
  std::string since = req.queryValue("since");
  std::size_t from = since.empty() ? 0 : std::stoul(since.substr(1));
  // A long poll waits for news; the initial sync answers at once.
  if (!since.empty()) {
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || items_.size() > from; });
  }
  if (failSyncs_ > 0) {
    --failSyncs_;
    return test::FakeResponse::json(500, R"({"errcode":"M_UNKNOWN"})");
  }
  return test::FakeResponse::json(200, syncBody(from, items_.size(), since.empty()));
}

// The join endpoint of one room (paths arrive decoded).
void FakeMatrix::handleJoin(const std::string& room) {
  server_.onHandler("POST", "/_matrix/client/v3/join/" + room,
                    [this, room](const test::RecordedRequest& req) {
                      if (!authorized(req)) return test::FakeResponse::json(401, kUnknownToken);
                      joins_.add(recordedFrom(req));
                      std::lock_guard lock(mu_);
                      if (failJoin_.count(room) != 0)
                        return test::FakeResponse::json(403, R"({"errcode":"M_FORBIDDEN"})");
                      joined_.insert(room);
                      return test::FakeResponse::json(200, "{\"room_id\":\"" + room + "\"}");
                    });
}

FakeMatrix::~FakeMatrix() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

std::string FakeMatrix::syncBody(std::size_t from, std::size_t to, bool initial) {
  Json join = Json::object();
  for (const std::string& room : joined_) join[room]["timeline"]["events"] = Json::array();
  Json invite = Json::object();
  for (std::size_t i = from; i < to; ++i) {
    const Item& it = items_[i];
    if (it.invite) {
      // Pending invitations show up until joined.
      if (joined_.count(it.room) == 0) invite[it.room] = Json::parse(it.eventJson);
      continue;
    }
    join[it.room]["timeline"]["events"].push_back(Json::parse(it.eventJson));
  }
  (void)initial;
  Json out = Json::object();
  out["next_batch"] = std::string("b").append(std::to_string(to));
  out["rooms"]["join"] = join;
  out["rooms"]["invite"] = invite;
  out["account_data"] = Json::object();
  return out.dump();
}

void FakeMatrix::addEvent(const std::string& room, const std::string& sender, const std::string& type,
                          const std::string& content) {
  Json ev = Json::object();
  ev["type"] = type;
  ev["sender"] = sender;
  ev["content"] = Json::parse(content);
  {
    std::lock_guard lock(mu_);
    ev["event_id"] = std::string("$e").append(std::to_string(items_.size()));
    items_.push_back(Item{false, room, ev.dump()});
  }
  cv_.notify_all();
}

void FakeMatrix::addText(const std::string& room, const std::string& sender, const std::string& body) {
  Json content = Json::object();
  content["msgtype"] = "m.text";
  content["body"] = body;
  addEvent(room, sender, "m.room.message", content.dump());
}

void FakeMatrix::invite(const std::string& room, const std::string& inviter) {
  handleJoin(room);
  Json entry = Json::object();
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
    items_.push_back(Item{true, room, entry.dump()});
  }
  cv_.notify_all();
}

void FakeMatrix::joinedAtStart(const std::string& room) {
  std::lock_guard lock(mu_);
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

}  // namespace fenno::fakes
