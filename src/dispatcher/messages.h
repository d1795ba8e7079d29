#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/relay.h"

#include "base/time.h"

namespace fenno {

// The messages the dispatcher POSTs to a slot's /wakeup: compact JSON,
// members in ascending byte order of their keys.
// `assignment` (when not 0) and the event's request id (when known) go in
// as "assignment" and "request"; without them the bytes are as before.
std::string encodeDispatchMessage(const std::string& selfURL, const std::string& intent,
                                  const std::string& slotToken, const std::string& matrixBotToken,
                                  const wakeupEvent& evt, int64_t assignment = 0);
std::string encodeStopMessage(const std::string& repo, int64_t issue, const std::string& request = {},
                              int64_t assignment = 0);

// Every comment the dispatcher posts ends with this line. Forgejo renders it
// as nothing, and it lets the dispatcher tell its own acknowledgements,
// which echo the intent and come back through the relay like any comment,
// from requests. Agents post with the same bot accounts, so the author
// can't tell them apart.
inline constexpr std::string_view ackMarker = "<!-- fenno:ack -->";
// The body with the marker as its last line; one for a request left
// waiting in the queue says so ("<!-- fenno:ack queued -->"), so that a
// dispatcher that lost its state file can tell from Forgejo which requests
// are done with and which still wait.
//
// With `decidedAt`, a line before the marker says when the decision was
// made, and for which request comment when it had one ("<!-- fenno:decided
// 2006-01-02T15:04:05Z for 4711 -->"): an acknowledgement answers that
// request and those before it, and one without a request nothing posted
// after its decision, though it follows them on the issue (posted late:
// owed at a restart, or after Forgejo failed). Versions without the line
// read the marker as before.
//
// A request from a record that did not name its comment is named by its
// print instead ("like 3f2a..."): the acknowledgement answers only
// comments that say the same, posted before the decision.
std::string withAckMarker(std::string_view body, bool waiting = false, const Time& decidedAt = {},
                          int64_t request = 0, std::string_view print = {});
struct AckDecision {
  Time at;
  int64_t request = 0;  // the request comment's id; 0 when the decision had none
  std::string print;    // else the request's print, when it had one
};
// What a comment says, for telling its record from its sweep: repository,
// issue, author and text, hashed (FNV-1a, 16 hex digits).
std::string printOf(const wakeupEvent& evt);
// What an acknowledgement says of its decision; nullopt for one without it.
std::optional<AckDecision> ackDecision(std::string_view comment);

// Which requests our acknowledgements on Forgejo answer, as a sweep reads
// them: one done with its request (not a waiting one) answers the requests
// on its issue posted before it, but only up to its decision; one that names
// its request, that comment and those before it, by id; one that names a
// print, only the comments that say the same, posted up to its decision.
class AnsweredRequests {
 public:
  // One of ours, done with its request, in the order Forgejo lists them.
  void add(int64_t issue, int64_t createdSec, int64_t id, std::string_view body);
  bool answers(int64_t issue, int64_t createdSec, int64_t id, const std::string& print) const;

 private:
  using At = std::pair<int64_t, int64_t>;  // (created, id): Forgejo's order
  std::map<int64_t, At> reach_;              // by issue
  std::map<int64_t, int64_t> through_;       // by issue: comment ids up to
  std::map<std::string, At> like_;           // by print
};
// What a reader sees of an acknowledgement: the comment without its marker
// lines (any other comment as it is).
std::string_view withoutAckMarker(std::string_view comment);
// True when the comment's last line (trailing blanks ignored) is exactly a
// marker. A quoted acknowledgement ("> <!-- ... -->") or one with more text
// after it is a person's comment and is read as usual.
bool isOwnAcknowledgement(std::string_view comment);
// The same, for an acknowledgement of a request left waiting.
bool isWaitingAcknowledgement(std::string_view comment);

}  // namespace fenno
