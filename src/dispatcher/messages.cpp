/*
 * Builds the JSON sent to slots, and writes and reads back the marker lines that end the
 * dispatcher's own issue comments. withAckMarker writes the lines; ackDecision and
 * withoutAckMarker take them apart again through beforeMarker and decidedLine, so writer and
 * readers must change together. AnsweredRequests collects the decisions found in posted
 * acknowledgements through add, and answers then tells whether a request is already covered by one
 * of them.
 */
#include "dispatcher/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"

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
  // The token goes along only for a chat event. Its key sorts before matrix_room_id, which is why
  // the room is tested twice.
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

// Comments already posted are parsed with these two strings, so changing either one makes older
// decision lines unreadable.
constexpr std::string_view decidedPrefix = "<!-- fenno:decided ";
constexpr std::string_view decidedSuffix = " -->";

// What a comment says, for telling its record from its sweep: repository,
// issue, author and text, hashed (FNV-1a) to keep the state file small.
std::string printOf(const wakeupEvent& evt) {
  // Prints stored in posted comments are compared with fresh ones. Another constant, separator or
  // field order would stop old acknowledgements from matching.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // A separator closes each field, so moving a character from the end of one field to the start
    // of the next changes the hashed bytes.
    h = (h ^ 0x1f) * 1099511628211ull;
  };
  mix(evt.Repo);
  mix(std::to_string(evt.Issue));
  mix(evt.User);
  mix(evt.Comment);
  return fmt::format("{:016x}", h);
}

std::string withAckMarker(std::string_view body, bool waiting, const Time& decidedAt, int64_t request,
                          std::string_view print) {
  std::string out(body);
  out += "\n\n";
  // This line goes ahead of the marker because endsWithMarkerLine wants the marker last and
  // ackDecision reads the line just above it. A request id wins over a print when both are given.
  if (!decidedAt.isZero()) {
    // Whole seconds in UTC, as Forgejo times its comments.
    out += decidedPrefix;
    out += formatRFC3339Nano(Time::fromUnix(decidedAt.unixSec));
    if (request > 0) {
      out += " for ";
      out += std::to_string(request);
    } else if (!print.empty()) {
      out += " like ";
      out += print;
    }
    out += decidedSuffix;
    out += '\n';
  }
  out += waiting ? waitingMarker : ackMarker;
  return out;
}

namespace {

// An acknowledgement's text before its marker line, and that text's last line.
struct BeforeMarker {
  std::string_view text;
  std::string_view lastLine;
};

BeforeMarker beforeMarker(std::string_view comment) {
  const std::size_t end = comment.find_last_not_of(" \t\r\n");
  const std::size_t markerStart = end == std::string_view::npos ? std::string_view::npos : comment.rfind('\n', end);
  // A comment that is nothing but the marker has no line break before it and yields two empty
  // views. Otherwise both views point into the caller's comment and must not outlive it.
  if (markerStart == std::string_view::npos) return {};
  std::string_view text = comment.substr(0, markerStart);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const std::size_t lineStart = text.rfind('\n');
  return {text, lineStart == std::string_view::npos ? text : text.substr(lineStart + 1)};
}

std::optional<AckDecision> decidedLine(std::string_view line) {
  if (!line.starts_with(decidedPrefix) || !line.ends_with(decidedSuffix)) return std::nullopt;
  line.remove_prefix(decidedPrefix.size());
  line.remove_suffix(decidedSuffix.size());
  AckDecision d;
  if (const std::size_t space = line.find(' '); space != std::string_view::npos) {
    std::string_view rest = line.substr(space + 1);
    line = line.substr(0, space);
    // Five characters for "like " and the sixteen hex digits that printOf writes.
    if (rest.starts_with("like ") && rest.size() == 5 + 16 &&
        rest.find_first_not_of("0123456789abcdef", 5) == std::string_view::npos) {
      d.print = rest.substr(5);
    } else {
      d.request = rest.starts_with("for ") ? decimalId(rest.substr(4)) : 0;
      // A tail of neither form also ends here with 0 and voids the whole line, so the
      // acknowledgement counts as one without a decision.
      if (d.request == 0) return std::nullopt;
    }
  }
  auto t = parseRFC3339(line);
  if (!t.ok()) return std::nullopt;
  d.at = *t;
  return d;
}

}  // namespace

std::optional<AckDecision> ackDecision(std::string_view comment) {
  if (!isOwnAcknowledgement(comment)) return std::nullopt;
  return decidedLine(beforeMarker(comment).lastLine);
}

std::string_view withoutAckMarker(std::string_view comment) {
  if (!isOwnAcknowledgement(comment)) return comment;
  BeforeMarker b = beforeMarker(comment);
  std::string_view text = b.text;
  if (decidedLine(b.lastLine)) text = text.substr(0, text.size() - b.lastLine.size());
  // Takes back the blank line withAckMarker added. The body "Done" is left here as "Done\n"
  // without a decision line and as "Done\n\n" with one, hence up to two breaks.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '\n'; ++i) {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

bool isOwnAcknowledgement(std::string_view comment) {
  return endsWithMarkerLine(comment, ackMarker) || endsWithMarkerLine(comment, waitingMarker);
}

bool isWaitingAcknowledgement(std::string_view comment) { return endsWithMarkerLine(comment, waitingMarker); }

void AnsweredRequests::add(int64_t issue, int64_t createdSec, int64_t id, std::string_view body) {
  const auto decided = ackDecision(body);
  if (decided && decided->request > 0) {
    // Comment ids alone decide here; when the acknowledgement itself was posted plays no part.
    int64_t& through = through_[issue];
    through = std::max(through, decided->request);
    return;
  }
  At reach{createdSec, id};
  // The earlier of posting and decision counts. Posted at second 200 but decided at 150, it
  // reaches {150, INT64_MAX}: a request from second 150 is answered, one from 151 is not.
  if (decided) reach = std::min(reach, {decided->at.unixSec, INT64_MAX});
  At& at = decided && !decided->print.empty() ? like_[decided->print] : reach_[issue];
  at = std::max(at, reach);
}

bool AnsweredRequests::answers(int64_t issue, int64_t createdSec, int64_t id, const std::string& print) const {
  const At at{createdSec, id};
  const auto reach = reach_.find(issue);
  const auto through = through_.find(issue);
  const auto like = like_.find(print);
  // The reach is exclusive, since it can be the acknowledgement's own position, while the named
  // request is itself answered, hence <=.
  return (reach != reach_.end() && at < reach->second) || (through != through_.end() && id <= through->second) ||
         (like != like_.end() && at < like->second);
}

}  // namespace fenno
