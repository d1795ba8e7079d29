#include "support/fake_matrix.h"

#include <httplib.h>

#include "base/json.h"

namespace fenno::fakes {

FakeMatrix::FakeMatrix(std::string token, std::string mxid)
    : token_(std::move(token)),
      mxid_(std::move(mxid)),
      server_([this](const httplib::Request& req, httplib::Response& res) {
        Recorded rec{req.method, req.path, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"), req.body, {req.params.begin(), req.params.end()}};
        if (rec.authorization != "Bearer " + token_) {
          res.status = 401;
          res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})", "application/json");
          return;
        }
        if (req.path == "/_matrix/client/v3/account/whoami") {
          whoami_.add(rec);
          res.set_content("{\"user_id\":\"" + mxid_ + "\"}", "application/json");
          return;
        }
        if (req.path == "/_matrix/client/v3/sync") {
          syncs_.add(rec);
          std::unique_lock lock(mu_);
          std::string since = req.has_param("since") ? req.get_param_value("since") : "";
          std::size_t from = since.empty() ? 0 : std::stoul(since.substr(1));
          // A long poll waits for news; the initial sync answers at once.
          if (!since.empty()) {
            cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || items_.size() > from; });
          }
          if (failSyncs_ > 0) {
            --failSyncs_;
            res.status = 500;
            res.set_content("{\"errcode\":\"M_UNKNOWN\"}", "application/json");
            return;
          }
          res.set_content(syncBody(from, items_.size(), since.empty()), "application/json");
          return;
        }
        const std::string joinPrefix = "/_matrix/client/v3/join/";
        if (req.method == "POST" && req.path.rfind(joinPrefix, 0) == 0) {
          joins_.add(rec);
          // httplib hands us the decoded path.
          std::string room = req.path.substr(joinPrefix.size());
          std::lock_guard lock(mu_);
          if (failJoin_.count(room) != 0) {
            res.status = 403;
            res.set_content(R"({"errcode":"M_FORBIDDEN"})", "application/json");
            return;
          }
          joined_.insert(room);
          res.set_content("{\"room_id\":\"" + room + "\"}", "application/json");
          return;
        }
        res.status = 404;
        res.set_content(R"({"errcode":"M_UNRECOGNIZED"})", "application/json");
      }) {}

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
      if (joined_.count(it.room) == 0) invite[it.room] = Json::object();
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

void FakeMatrix::invite(const std::string& room) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(Item{true, room, ""});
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
