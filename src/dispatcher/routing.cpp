// Event intake: /wakeup records and chat messages become events for the
// routing task; the /claude command's grammar.
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"
#include "net/peer_address.h"

namespace fenno {
namespace routing_impl {

// Bytes outside A to Z pass unchanged, so UTF-8 text in a comment isn't damaged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the first case-insensitive (ASCII) occurrence of `needle`.
std::size_t findFold(std::string_view hay, std::string_view needle) {
  // Only hay is folded, so needle must already be lower case: "/claude" finds "/Claude", but a
  // needle "/Claude" would never match.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && asciiLower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// With equal sizes findFold can only try index 0, so this compares the whole text. As there, b
// must be lower case.
bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && findFold(a, b) == 0; }

// A Markdown block quote line: at most three spaces, then ">".
bool quotedLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  return i < line.size() && line[i] == '>';
}

// The first occurrence of `marker` outside quoted lines. A reply that quotes
// someone else's "/claude ..." is not that request: it would run with the
// replier's standing, not its author's.
std::size_t findOwnCommand(std::string_view comment, std::string_view marker) {
  for (std::size_t start = 0; start < comment.size();) {
    std::size_t end = comment.find('\n', start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view line = comment.substr(start, end - start);
    if (!quotedLine(line)) {
      const std::size_t at = findFold(line, marker);
      if (at != std::string_view::npos) return start + at;
    }
    start = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace routing_impl

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  static constexpr std::string_view marker = "/claude";
  ClaudeCommand cmd;
  std::size_t at = routing_impl::findOwnCommand(comment, marker);
  if (at == std::string_view::npos) return cmd;
  cmd.found = true;
  // Trimming before cutting lets "/claude" at a line's end take the next line.
  std::string rest = trimSpace(comment.substr(at + marker.size()));
  auto nl = rest.find('\n');
  if (nl != std::string::npos) rest = trimSpace(std::string_view(rest).substr(0, nl));
  if (routing_impl::equalFold(rest, "stop") || routing_impl::equalFold(rest, "cancel")) {
    cmd.stop = true;
    return cmd;
  }
  cmd.intent = std::move(rest);
  return cmd;
}

Dispatcher::Parsed Dispatcher::parseWakeup(const ServerRequest& req) const {
  ServerResponse refused;
  if (req.bodyReadError) {
    refused.text(400, "failed to read body");
    return refused;
  }
  // A body cut at the limit is judged as it stands: it no longer parses.
  auto parsed = jsonParse(req.body);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
    refused.text(400, "invalid JSON");
    return refused;
  }
  wakeupEvent evt;
  if (parsed->is_object()) {
    auto decoded = wakeupEventFromJson(*parsed);
    if (!decoded.ok()) {
      refused.text(400, "invalid JSON");
      return refused;
    }
    evt = std::move(*decoded);
    // Forgejo's webhook names the comment; a relay that passes its id on
    // lets the record and the sweep agree on which comment this is.
    int64_t commentId = 0;
    if (evt.Event == "issue_comment" && !jsonGet(*parsed, "comment_id", commentId) && commentId > 0)
      evt.Request = std::to_string(commentId);
  }
  // With a Matrix allow-list the homeserver vouches for the sender: a chat
  // record anyone could write is taken only from this host.
  if (evt.Event == "matrix_message" && chatRestricted_ && !isLoopbackPeer(req.remoteAddr)) {
    logLine(fmt::format("dispatcher: refused a matrix_message record from {}: only this host may post one while "
                        "--allow-matrix-user is set",
                        req.remoteAddr));
    refused.text(403, "matrix_message records are taken only from this host");
    return refused;
  }
  return Event{RequestArrived{std::move(evt)}};
}

// Answered only once decided: the sender waits for the whole decision. The
// comment record is a doorbell: Forgejo's list is read first (see
// answerLater for the route itself).
void Dispatcher::HandleWakeup(const ServerRequest& req, ServerResponse& resp) {
  Parsed p = parseWakeup(req);
  if (sweeper_ && ringsTheBell(p)) (void)sweeper_->sweepNow();
  answer(p, resp);
}

void Dispatcher::onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body,
                                 const std::string& eventId) {
  static constexpr std::string_view marker = "!claude";
  std::string text = trimSpace(body);
  if (text.size() < marker.size() ||
      !routing_impl::equalFold(std::string_view(text).substr(0, marker.size()), marker))
    return;
  std::string intent = trimSpace(std::string_view(text).substr(marker.size()));
  if (intent.empty()) intent = defaultIntent;
  wakeupEvent evt;
  evt.Event = "matrix_message";
  evt.Title = "Matrix message from " + sender;
  evt.User = sender;
  evt.Comment = intent;
  evt.MatrixRoomID = room;
  evt.MatrixSource = true;
  evt.Request = eventId;
  // The loop waits for the decision, as a /wakeup sender does.
  (void)decide(RequestArrived{std::move(evt)});
}

}  // namespace fenno
