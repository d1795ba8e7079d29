#pragma once

// A stand-in Matrix homeserver for the sync loop: whoami, a long-polling
// /sync over a script of room events and invitations, and /join.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/recorded.h"

namespace fenno::fakes {

class FakeMatrix {
 public:
  FakeMatrix(std::string token, std::string mxid);
  ~FakeMatrix();

  std::string url() const { return server_.url(); }

  // A timeline event; `content` is raw JSON.
  void addEvent(const std::string& room, const std::string& sender, const std::string& type,
                const std::string& content);
  // An m.text message.
  void addText(const std::string& room, const std::string& sender, const std::string& body);
  // An invitation; with an inviter, its invite_state holds the m.room.member
  // invite event that `inviter` sent for this account.
  void invite(const std::string& room, const std::string& inviter = "");
  // The account is already in `room` (listed in every sync's join map).
  void joinedAtStart(const std::string& room);
  void failJoin(const std::string& room);
  // The next n /sync calls answer 500.
  void failNextSyncs(int n);

  const RecordLog& syncs() const { return syncs_; }
  const RecordLog& joins() const { return joins_; }
  const RecordLog& whoamis() const { return whoami_; }

 private:
  struct Item {
    bool invite = false;
    std::string room;
    std::string eventJson;  // an invitation: its invite_state entry
  };
  std::string syncBody(std::size_t from, std::size_t to, bool initial);
  test::FakeResponse sync(const test::RecordedRequest& req);
  void handleJoin(const std::string& room);
  bool authorized(const test::RecordedRequest& req) const;

  const std::string token_;
  const std::string mxid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Item> items_;
  std::set<std::string> joined_;
  std::set<std::string> failJoin_;
  int failSyncs_ = 0;
  RecordLog syncs_;
  RecordLog joins_;
  RecordLog whoami_;
  test::FakeHttpServer server_;
};

}  // namespace fenno::fakes
