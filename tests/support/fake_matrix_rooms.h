#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace fenno::test {

// A Matrix homeserver for one-shot room commands: PUT .../send/m.room.message/
// {txn} stores a message (a repeated transaction ID of the same token returns
// the first event without storing again, as homeservers do), GET .../messages
// answers the room's events newest first. Requests need a known bearer token.
class FakeMatrixRooms {
 public:
  struct Event {
    std::string eventID;
    std::string sender;
    std::string type;
    int64_t originServerTS = 0;
    std::string contentJSON;  // raw JSON of `content`; empty: no content member
  };

  FakeMatrixRooms();

  // "http://127.0.0.1:PORT"
  std::string url() const { return server_.url(); }

  // A token and the user it acts for.
  void addToken(const std::string& token, const std::string& userID);
  // Appends an event to a room (oldest first).
  void addEvent(const std::string& room, Event event);
  // Answers every request with this status and body instead.
  void failWith(int status, std::string body);

  std::vector<Event> events(const std::string& room) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeResponse handle(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::vector<Event>> rooms_;
  std::map<std::pair<std::string, std::string>, std::string> txns_;  // (token, txn) -> event ID
  std::optional<FakeResponse> failure_;
  int nextEvent_ = 1;
  FakeHttpServer server_;  // last: its handler uses the members above
};

}  // namespace fenno::test
