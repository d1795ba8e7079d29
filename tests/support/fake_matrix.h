#pragma once

// A stand-in Matrix homeserver with accounts (access tokens), rooms and a
// timeline: whoami, a long-polling /sync over the timeline and pending
// invitations, /join, and a room's send and messages endpoints.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/recorded.h"

namespace fenno::test {

// Requests need a known bearer token (else 401). Rules kept as homeservers
// keep them:
// - PUT .../rooms/{room}/send/m.room.message/{txn} stores a message; a
//   repeated transaction ID of the same token returns the first event
//   without storing again;
// - GET .../rooms/{room}/messages answers the room's events newest first;
// - /sync lists every event after `since` (the initial sync: all of them)
//   with the invitations not yet joined, and waits up to 2 s for news;
// - /join succeeds for rooms the account was invited to.
class FakeMatrix {
 public:
  struct Event {
    std::string eventID;  // empty: one is made up
    std::string sender;
    std::string type;
    int64_t originServerTS = 0;
    std::string contentJSON;  // raw JSON of `content`; empty: no content member
  };

  FakeMatrix();
  // With the account that syncs: its token and user ID.
  FakeMatrix(const std::string& token, std::string mxid);
  ~FakeMatrix();

  // "http://127.0.0.1:PORT"
  std::string url() const { return server_.url(); }

  // A token and the user it acts for.
  void addToken(const std::string& token, const std::string& userID);
  // Appends an event to a room's timeline.
  void addEvent(const std::string& room, Event event);
  // A timeline event; `content` is raw JSON.
  void addEvent(const std::string& room, const std::string& sender, const std::string& type,
                const std::string& content);
  // An m.text message.
  void addText(const std::string& room, const std::string& sender, const std::string& body);
  // An invitation; with an inviter, its invite_state holds the m.room.member
  // invite event that `inviter` sent for the syncing account.
  void invite(const std::string& room, const std::string& inviter = "");
  // The account is already in `room` (listed in every sync's join map).
  void joinedAtStart(const std::string& room);
  void failJoin(const std::string& room);
  // The next n /sync calls answer 500.
  void failNextSyncs(int n);
  // Answers every request with this status and body instead.
  void failWith(int status, std::string body);

  std::vector<Event> events(const std::string& room) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  const RecordLog& syncs() const { return syncs_; }
  const RecordLog& joins() const { return joins_; }
  const RecordLog& whoamis() const { return whoami_; }

 private:
  struct Item {
    std::string room;
    bool invite = false;
    Event event;             // a timeline event
    std::string inviteJSON;  // an invitation: its invite_state entry
  };
  FakeResponse handle(const RecordedRequest& req);
  FakeResponse sync(const RecordedRequest& req, std::unique_lock<std::mutex>& lock);
  std::string syncBody(std::size_t from, std::size_t to) const;
  void appendLocked(const std::string& room, Event event);

  std::string mxid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> tokens_;  // token -> user ID
  std::vector<Item> items_;                    // the timeline of all rooms, oldest first
  std::set<std::string> joined_;
  std::set<std::string> invited_;
  std::set<std::string> failJoin_;
  int failSyncs_ = 0;
  std::optional<FakeResponse> failure_;
  std::map<std::pair<std::string, std::string>, std::string> txns_;  // (token, txn) -> event ID
  int nextEvent_ = 1;
  RecordLog syncs_;
  RecordLog joins_;
  RecordLog whoami_;
  FakeHttpServer server_;  // last: its handler uses the members above
};

}  // namespace fenno::test
