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
// - GET .../rooms/{room}/messages pages through a room's events from `from`
//   towards `to` (dir b: newest first), `end` left out on the last page;
// - both take room IDs only (`!...`); an alias is resolved with
//   GET .../directory/room/{alias} (404 M_NOT_FOUND when unknown);
// - /sync lists the events after `since` (the initial sync: all of them) of
//   the rooms the syncing account is in, from its join on, with the
//   invitations not yet joined, and waits up to 2 s for news; a filter's
//   room.timeline.limit (else 10, as Synapse) keeps the newest events of
//   each room ("limited", with a prev_batch to page back from);
// - /join succeeds for rooms the account was invited to and adds its
//   m.room.member join event; in a room whose history members may read, the
//   sync that brings the join also brings the room's earlier events.
class FakeMatrix {
 public:
  struct Event {
    std::string eventID;  // empty: one is made up
    std::string sender;
    std::string type;
    int64_t originServerTS = 0;
    std::string contentJSON;  // raw JSON of `content`; empty: no content member
    std::optional<std::string> stateKey;  // state events only
    std::string unsignedJSON;             // raw JSON of `unsigned`; empty: none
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
  // An m.text message; returns its event ID.
  std::string addText(const std::string& room, const std::string& sender, const std::string& body);
  // An edit of `original`: an m.text message whose body is `body` (clients
  // send "* " and the new text) with the new text in m.new_content and
  // m.relates_to {rel_type: m.replace}.
  void addEdit(const std::string& room, const std::string& sender, const std::string& original,
               const std::string& newText, const std::string& body);
  // `alias` ("#name:server") names `room` in the room directory.
  void addAlias(const std::string& alias, const std::string& room);
  // Members of `room` may read its history from before their join
  // (history_visibility "shared").
  void shareHistory(const std::string& room);
  // The syncing account joins `room` from another device: its join event is
  // in the timeline, and the loop did not ask for it.
  void joinElsewhere(const std::string& room);
  // An invitation; with an inviter, its invite_state holds the m.room.member
  // invite event that `inviter` sent for the syncing account.
  void invite(const std::string& room, const std::string& inviter = "");
  // The account is already in `room` (listed in every sync's join map).
  void joinedAtStart(const std::string& room);
  void failJoin(const std::string& room);
  // The next n /sync calls answer 500.
  void failNextSyncs(int n);
  // The next n /messages calls answer 500.
  void failNextMessages(int n);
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
  std::string syncBody(std::size_t from, std::size_t to, long timelineLimit) const;
  void appendLocked(const std::string& room, Event event);
  void joinLocked(const std::string& room);
  bool listedLocked(std::size_t index) const;

  std::string mxid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> tokens_;  // token -> user ID
  std::vector<Item> items_;                    // the timeline of all rooms, oldest first
  std::set<std::string> joined_;
  std::map<std::string, std::size_t> joinIndex_;  // room -> index of the join event; absent: at start
  std::set<std::string> sharedHistory_;
  std::map<std::string, std::string> aliases_;  // alias -> room ID
  std::set<std::string> invited_;
  std::set<std::string> failJoin_;
  int failSyncs_ = 0;
  int failMessages_ = 0;
  std::optional<FakeResponse> failure_;
  std::map<std::pair<std::string, std::string>, std::string> txns_;  // (token, txn) -> event ID
  int nextEvent_ = 1;
  RecordLog syncs_;
  RecordLog joins_;
  RecordLog whoami_;
  FakeHttpServer server_;  // last: its handler uses the members above
};

}  // namespace fenno::test
