#include "dispatcher/messages.h"

#include "base/json.h"

namespace fenno {

std::string encodeDispatchMessage(const std::string& selfURL, const std::string& intent,
                                  const std::string& slotToken, const std::string& matrixBotToken,
                                  const wakeupEvent& evt, int64_t assignment) {
  // Members inserted in key order; the encoder keeps insertion order.
  Json m = Json::object();
  if (assignment != 0) m["assignment"] = assignment;
  m["dispatcher_url"] = selfURL;
  m["event"] = "dispatch";
  if (!slotToken.empty()) m["forgejo_token"] = slotToken;
  m["intent"] = intent;
  m["issue"] = evt.Issue;
  const bool fromMatrix = !evt.MatrixRoomID.empty();
  if (fromMatrix && !matrixBotToken.empty()) m["matrix_bot_token"] = matrixBotToken;
  if (fromMatrix) {
    m["matrix_room_id"] = evt.MatrixRoomID;
    m["matrix_source"] = true;
  }
  m["repo"] = evt.Repo;
  if (!evt.Request.empty()) m["request"] = evt.Request;
  m["title"] = evt.Title;
  m["user"] = evt.User;
  return jsonEncode(m);
}

std::string encodeStopMessage(const std::string& repo, int64_t issue, const std::string& request,
                              int64_t assignment) {
  Json m = Json::object();
  if (assignment != 0) m["assignment"] = assignment;
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  if (!request.empty()) m["request"] = request;
  return jsonEncode(m);
}

namespace {

constexpr std::string_view waitingMarker = "<!-- fenno:ack queued -->";

// The comment ends with `marker` on a line of its own.
bool endsWithMarkerLine(std::string_view comment, std::string_view marker) {
  std::size_t end = comment.size();
  while (end > 0 && (comment[end - 1] == ' ' || comment[end - 1] == '\t' || comment[end - 1] == '\n' ||
                     comment[end - 1] == '\r'))
    --end;
  std::string_view text = comment.substr(0, end);
  if (!text.ends_with(marker)) return false;
  const std::size_t start = text.size() - marker.size();
  return start == 0 || text[start - 1] == '\n';
}

}  // namespace

std::string withAckMarker(std::string_view body, bool waiting) {
  std::string out(body);
  out += "\n\n";
  out += waiting ? waitingMarker : ackMarker;
  return out;
}

bool isOwnAcknowledgement(std::string_view comment) {
  return endsWithMarkerLine(comment, ackMarker) || endsWithMarkerLine(comment, waitingMarker);
}

bool isWaitingAcknowledgement(std::string_view comment) { return endsWithMarkerLine(comment, waitingMarker); }

}  // namespace fenno
