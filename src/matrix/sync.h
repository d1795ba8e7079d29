#pragma once

// A small Matrix client-server sync loop: long-polls /sync, accepts room
// invitations and hands each new plain-text message from someone else in a
// watched room to a callback. Shared by the dispatcher and the listener.
// New means: not in the first sync (which asks for one timeline event per
// room), not from before the account's join (a joined room may bring its
// history), no edit of an earlier message, and not older than the catch-up
// window. A sync whose timeline was cut (a burst, or a resume after
// downtime) has its gap paged in from /messages before anything of it is
// reported, so no message is skipped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/http_client.h"
#include "base/json.h"

namespace fenno {

struct matrixRoomEvent {
  std::string Type;
  std::string Sender;
  std::string EventID;
  Json Content;  // decoded for msgtype/body only when needed
  std::optional<std::string> StateKey;  // state events only
  int64_t OriginServerTS = 0;           // milliseconds since the Unix epoch; 0: not sent
  Json Unsigned;                        // prev_content of a state event, among others
};

struct matrixSyncResponse {
  std::string NextBatch;
  // Joined rooms and their timeline events, in the order the answer lists them.
  std::vector<std::pair<std::string, std::vector<matrixRoomEvent>>> Join;
  // Rooms whose timeline was cut ("limited"): the prev_batch token to page
  // back from for what was left out.
  std::map<std::string, std::string> Gaps;
  std::vector<std::string> Invite;
  // Each invitation's entry as the answer gave it (its invite_state names
  // the inviter).
  std::map<std::string, Json> InviteEntries;
};
Result<matrixSyncResponse> decodeSyncResponse(std::string_view body);

class matrixSyncClient {
 public:
  matrixSyncClient(std::string homeserver, std::string token);

  using Query = std::map<std::string, std::string>;  // sorted by name
  // The answer's body for a status below 300; otherwise
  // "Matrix GET /path: HTTP 401: body".
  // `cancel`, when given, ends a request in flight.
  Result<std::string> doRequest(const std::string& method, const std::string& path, const Query& query,
                                const std::string* body, const CancelContext* cancel = nullptr) const;
  // One long poll (the homeserver holds it up to 8 s); cancelling `ctx`
  // ends it at once. `filter`, when not empty, is sent as the inline filter.
  Result<matrixSyncResponse> sync(const CancelContext& ctx, const std::string& since,
                                  const std::string& filter = "") const;
  Error joinRoom(const std::string& room, const CancelContext* cancel = nullptr) const;
  // The events of `room` between the positions `to` and `from` (older
  // than `from`), oldest first: what a limited sync left out. At most
  // `maxEvents`; `complete` says whether that reached `to`.
  struct Gap {
    std::vector<matrixRoomEvent> events;
    bool complete = true;
  };
  Result<Gap> eventsBefore(const std::string& room, const std::string& from, const std::string& to,
                           std::size_t maxEvents, const CancelContext& ctx) const;
  Result<std::string> whoami(const CancelContext* cancel = nullptr) const;

  const std::string& homeserver() const { return homeserver_; }

 private:
  const std::string homeserver_;
  const std::string token_;
  const HttpClient http_;
};

std::shared_ptr<matrixSyncClient> newMatrixSyncClient(const std::string& homeserver,
                                                      const std::string& token);

using MatrixMessageFunc =
    std::function<void(const std::string& room, const std::string& sender, const std::string& text)>;
// Receives one formatted log line, without a line break.
using MatrixLogFunc = std::function<void(const std::string& line)>;

class matrixSyncer {
 public:
  matrixSyncer(std::shared_ptr<matrixSyncClient> client, std::string mxid, bool watchAll,
               MatrixMessageFunc onMessage, MatrixLogFunc logf);

  // Safe from any thread.
  void AddRoom(const std::string& room);
  bool shouldProcess(const std::string& room) const;
  // Runs until `ctx` is cancelled (no error) or the start fails.
  Error Run(const CancelContext& ctx);

  // Pause after a failed sync; 5 s unless a test shortens it.
  std::chrono::milliseconds retryDelay{5000};
  // Invitations are accepted only from these users; empty: from anyone.
  // Set before Run.
  std::set<std::string> allowedUsers;
  // Messages sent longer ago than this start nothing, however late they
  // arrive. Set before Run.
  std::chrono::milliseconds catchUpWindow{std::chrono::hours(24)};

  // Resuming (set before Run; for a watch-all syncer). With a saved
  // position, Run starts from it instead of skipping everything before the
  // start, so messages sent while the process was down are reported (within
  // the catch-up window).
  std::string resumeFrom;
  // Called with each new position once the messages before it were handed
  // on (a crash in between reports them again: the receiver drops repeats
  // by event id).
  std::function<void(const std::string& since)> onPosition;
  // The event id of the message being handed to onMessage; Run's thread.
  const std::string& currentEventId() const { return currentEventId_; }

 private:
  void acceptInvites(const CancelContext& ctx, const matrixSyncResponse& resp, const char* what);
  void reportMessages(const std::string& room, const std::vector<matrixRoomEvent>& events);
  // Puts each watched room's missed events before its timeline; false
  // when the homeserver could not be read (nothing is reported then).
  bool fillGaps(const CancelContext& ctx, const std::string& since, matrixSyncResponse& resp);

  const std::shared_ptr<matrixSyncClient> client_;
  std::string mxid_;  // written only by Run before the loop starts
  const bool watchAll_;
  mutable std::shared_mutex mu_;  // guards rooms_
  std::set<std::string> rooms_;
  const MatrixMessageFunc onMessage_;
  const MatrixLogFunc logf_;
  std::map<std::string, std::string> refusedInvites_;  // room -> inviter; Run's thread only
  std::string currentEventId_;                         // Run's thread only
};

// The filter of the first sync: its timeline is never reported, so one
// event per room, and nothing of what the loop does not read.
extern const char* const initialSyncFilter;

std::shared_ptr<matrixSyncer> newMatrixSyncer(std::shared_ptr<matrixSyncClient> client,
                                              const std::string& mxid, bool watchAll,
                                              MatrixMessageFunc onMessage, MatrixLogFunc logf);

}  // namespace fenno
