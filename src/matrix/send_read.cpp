/*
 * Sends a text message to a Matrix room, or prints a room's recent ones, over the homeserver's
 * client API. Both operations first turn the given room into a room ID, then make one
 * authenticated call through roomCall and decode its answer. Errors after the lookup pass through
 * inRoom, so that they name the alias as well as the ID. Results go to stdout only once the whole
 * answer has been decoded, so a failed read prints no partial list.
 */
#include "matrix/send_read.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time.h"

namespace fenno {

namespace {

// Applies to each request: a command given an alias makes two, the lookup and the room call, and
// may take about twice as long.
constexpr std::chrono::seconds matrixCommandTimeout{15};

// The room is escaped because its text becomes a single path segment; a '/' in it would otherwise
// split the path.
std::string roomURL(const std::string& homeserver, const std::string& room) {
  return trimTrailingSlashes(homeserver) + "/_matrix/client/v3/rooms/" + pathEscape(room);
}

// `content` points into the parsed answer and owns nothing, so the answer must outlive the event
// and its copies.
struct matrixChatEvent {
  std::string eventID;
  std::string sender;
  std::string type;
  int64_t originServerTS = 0;
  const Json* content = nullptr;  // null when absent
};

// `path` names the event in the answer.
Error decodeChatEvent(const Json& ev, matrixChatEvent& out, std::string_view path) {
  if (Error err = jsonExpectObject(ev, path)) return err;
  // A null event keeps its default fields; its empty type then makes the reader skip it.
  if (ev.is_null()) return {};
  if (Error err = jsonGet(ev, "event_id", out.eventID, path)) return err;
  if (Error err = jsonGet(ev, "sender", out.sender, path)) return err;
  if (Error err = jsonGet(ev, "type", out.type, path)) return err;
  if (Error err = jsonGet(ev, "origin_server_ts", out.originServerTS, path)) return err;
  auto it = ev.find("content");
  if (it != ev.end()) out.content = &*it;
  return {};
}

// The message body, or nothing when the content can't be read as an object.
std::optional<std::string> messageBody(const Json* content) {
  // Three cases differ: absent content yields nothing and the message is skipped, null content
  // yields an empty body that is still printed, and a body that can't be read as a string is
  // skipped too.
  if (content == nullptr) return std::nullopt;
  if (content->is_null()) return std::string();
  if (!content->is_object()) return std::nullopt;
  std::string body;
  if (jsonGet(*content, "body", body)) return std::nullopt;
  return body;
}

std::string chatTime(int64_t millis) {
  Time t;
  // A timestamp of 0 ms is a real instant here, so the value is marked as set whatever the number.
  t.zero = false;
  t.unixSec = millis / 1000;
  int64_t rem = millis % 1000;
  // Times before 1970 leave a negative remainder, while the nanoseconds must count forward: -1 ms
  // gives second 0 and remainder -1, turned into second -1 and 999 ms.
  if (rem < 0) {
    t.unixSec -= 1;
    rem += 1000;
  }
  t.nsec = static_cast<int32_t>(rem * 1000000);
  return formatTime(toLocal(t), "%H:%M:%S");
}

// Sends one room request on a client of its own, bounded in time. A status
// of 300 or more is "Matrix returned HTTP %d: %s"; the answer is parsed.
Result<Json> roomCall(const HttpRequest& req) {
  HttpClient client(matrixCommandTimeout);
  auto resp = client.send(req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) {
    return makeError(fmt::format("Matrix returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parsing response: ", parsed.error());
  return std::move(*parsed);
}

// The room ID for `room`: the room itself when it is one ("!..."), else an
// alias ("#name:server") looked up in the homeserver's room directory, as
// the room endpoints take room IDs only.
Result<std::string> resolveRoom(const std::string& homeserver, const std::string& token,
                                const std::string& room) {
  // Text without a leading '#' is returned unchecked and without a request, so a malformed ID
  // shows up only when the room call fails.
  if (!hasPrefix(room, "#")) return room;
  HttpRequest req;
  req.method = "GET";
  // Escaping is essential for an alias: a bare '#' would start the URL's fragment and cut the name
  // off the path.
  req.url = trimTrailingSlashes(homeserver) + "/_matrix/client/v3/directory/room/" + pathEscape(room);
  req.headers = {{"Authorization", "Bearer " + token}};
  HttpClient client(matrixCommandTimeout);
  auto resp = client.send(req);
  if (!resp.ok()) return wrapError("resolving room alias " + quote(room) + ": ", resp.error());
  // Tested before the general status check, so that an unknown alias gets a plain message without
  // the HTTP details.
  if (resp->status == 404) return makeError(fmt::format("room alias {} not found", quote(room)));
  if (resp->status >= 300) {
    return makeError(fmt::format("resolving room alias {}: Matrix returned HTTP {}: {}", quote(room),
                                 resp->status, trimSpace(resp->body)));
  }
  auto parsed = jsonParse(resp->body);
  std::string roomID;
  // A body that isn't JSON and a room_id of the wrong type share one error path and one prefix.
  Error err = parsed.ok() ? jsonGet(*parsed, "room_id", roomID) : parsed.error();
  if (err) return wrapError("resolving room alias " + quote(room) + ": parsing response: ", err);
  if (roomID.empty()) return makeError(fmt::format("resolving room alias {}: no room_id in the answer", quote(room)));
  return roomID;
}

// Errors of a room reached through an alias say which room it was.
Error inRoom(const std::string& room, const std::string& roomID, Error err) {
  // When the caller gave an ID the two are equal and the error needs no addition. For an alias it
  // becomes "room #ops:host (!abc:host): ..." before the original text.
  if (!err || room == roomID) return err;
  return wrapError(fmt::format("room {} ({}): ", room, roomID), err);
}

}  // namespace

// Gives the ID that a homeserver uses to recognise a repeated send, so two messages must not share
// one. Values are clock nanoseconds, forced to rise strictly within this process, across threads
// too.
std::string matrixTransactionID() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    // If the clock stands still or steps back, the last value plus one wins: now = 990 after 1000
    // gives 1001. When another thread stores first, the failed exchange reloads `prev` and the
    // value is computed again.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next);
}

Error matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                        const std::string& text) {
  auto roomID = resolveRoom(homeserver, token, room);
  if (!roomID.ok()) return roomID.error();
  HttpRequest req;
  req.method = "PUT";
  // Each call takes a fresh transaction ID, so calling this function again after an error sends a
  // new message and does not repeat the old one.
  req.url = roomURL(homeserver, *roomID) + "/send/m.room.message/" + matrixTransactionID();
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = jsonEncode(Json{{"body", text}, {"msgtype", "m.text"}});
  auto parsed = roomCall(req);
  if (!parsed.ok()) return inRoom(room, *roomID, parsed.error());
  std::string eventID;
  // By now the server has answered with a status below 300, so an error here does not mean that
  // the message was not sent.
  if (Error err = jsonGet(*parsed, "event_id", eventID))
    return inRoom(room, *roomID, wrapError("parsing response: ", err));
  stdoutWrite(eventID + "\n");
  return {};
}

namespace {

// One printed message as `--format json` shows it.
Json chatMessageJson(const matrixChatEvent& e, const std::string& body) {
  Json j = Json::object();
  j["event_id"] = e.eventID;
  j["sender"] = e.sender;
  j["origin_server_ts"] = e.originServerTS;
  j["time"] = formatRFC3339Nano(Time::fromUnixMilli(e.originServerTS));
  // A type that is missing or unreadable does not drop the message, unlike an unreadable body.
  j["msgtype"] = e.content != nullptr && e.content->is_object() ? jsonString(*e.content, "msgtype") : "";
  j["body"] = body;
  return j;
}

}  // namespace

Error matrixGetMessages(const std::string& homeserver, const std::string& token, const std::string& room,
                        int limit, bool json) {
  auto roomID = resolveRoom(homeserver, token, room);
  if (!roomID.ok()) return roomID.error();
  HttpRequest req;
  req.method = "GET";
  // dir=b walks backwards from the newest event. The limit counts events of every type, so fewer
  // messages than that may be printed.
  req.url = roomURL(homeserver, *roomID) + "/messages?dir=b&limit=" + std::to_string(limit);
  req.headers = {{"Authorization", "Bearer " + token}};
  auto parsed = roomCall(req);
  if (!parsed.ok()) return inRoom(room, *roomID, parsed.error());
  const Json& doc = *parsed;
  if (Error err = jsonExpectObject(doc)) return inRoom(room, *roomID, wrapError("parsing response: ", err));

  std::vector<matrixChatEvent> events;
  if (doc.is_object()) {
    auto chunk = doc.find("chunk");
    // An answer with no chunk, or a null one, is an empty history and not an error.
    if (chunk != doc.end() && !chunk->is_null()) {
      if (Error err = jsonExpectArray(*chunk, "chunk"))
        return inRoom(room, *roomID, wrapError("parsing response: ", err));
      for (std::size_t i = 0; i < chunk->size(); ++i) {
        matrixChatEvent e;
        // One event that can't be decoded fails the whole read; its index goes into the path so
        // that the message can point to it.
        if (Error err = decodeChatEvent((*chunk)[i], e, jsonPathItem("chunk", i))) {
          return inRoom(room, *roomID, wrapError("parsing response: ", err));
        }
        events.push_back(e);
      }
    }
  }

  // The homeserver answers newest first.
  std::reverse(events.begin(), events.end());
  std::string out;
  Json list = Json::array();
  for (const auto& e : events) {
    // Joins, topic changes and other events share the timeline and are left out.
    if (e.type != "m.room.message") continue;
    auto body = messageBody(e.content);
    if (!body) continue;
    if (json) {
      list.push_back(chatMessageJson(e, *body));
    } else {
      out += fmt::format("[{}] {}: {}\n", chatTime(e.originServerTS), e.sender, *body);
    }
  }
  // The array is written even when it is empty, so JSON readers always get a valid document; the
  // plain format prints nothing in that case.
  if (json) out = jsonEncodeIndent(list) + "\n";
  stdoutWrite(out);
  return {};
}

}  // namespace fenno
