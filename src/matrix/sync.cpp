/*
 * Follows a Matrix account by long-polling its homeserver and passes new messages to a callback.
 * An answer's body goes from doRequest through decodeSyncResponse into a matrixSyncResponse, which
 * Run takes through fillGaps, acceptInvites and reportMessages in that order. The position `since`
 * moves on only after those steps, so a round that fails is asked for again from the same place.
 * AddRoom may be called from other threads while Run works, so the room set is locked; refused
 * invitations and the current event ID belong to Run's thread alone.
 */
#include "matrix/sync.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "matrix/access.h"

namespace fenno {
namespace matrix_sync_impl {

// The member `key` of `obj` (at `path`) when it is an object; null and
// absent read as empty.
Result<const Json*> objectMember(const Json& obj, std::string_view key, std::string_view path) {
  // The returned pointer leads into `obj`, so the parsed document must outlive it. Callers have
  // three outcomes to tell apart: an error, nullptr for nothing there, and the object.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (Error err = jsonExpectObject(*it, jsonPathMember(path, key))) return err;
  return &*it;
}

// One timeline event (the members the loop reads).
Result<matrixRoomEvent> decodeEvent(const Json& e, const std::string& eventPath) {
  if (Error err = jsonExpectObject(e, eventPath)) return err;
  matrixRoomEvent ev;
  // A value that passes the check without being an object gives an event with an empty Type, which
  // reportMessages skips.
  if (!e.is_object()) return ev;
  if (Error err = jsonGet(e, "type", ev.Type, eventPath)) return err;
  if (Error err = jsonGet(e, "sender", ev.Sender, eventPath)) return err;
  if (Error err = jsonGet(e, "origin_server_ts", ev.OriginServerTS, eventPath)) return err;
  if (Error err = jsonGet(e, "event_id", ev.EventID, eventPath)) return err;
  // Content and unsigned are taken over raw, whatever their type, so an odd one cannot fail the
  // whole sync; the code that reads them checks them.
  auto c = e.find("content");
  if (c != e.end()) ev.Content = *c;
  auto sk = e.find("state_key");
  // StateKey stays unset for an ordinary message, which is different from a state event whose key
  // is the empty string.
  if (sk != e.end() && sk->is_string()) ev.StateKey = sk->get<std::string>();
  auto u = e.find("unsigned");
  if (u != e.end()) ev.Unsigned = *u;
  return ev;
}

}  // namespace matrix_sync_impl

// Decodes all or nothing: the first checked member of a wrong type fails the whole answer, so Run
// keeps its old position instead of moving past a half-read sync.
Result<matrixSyncResponse> decodeSyncResponse(std::string_view body) {
  namespace impl = matrix_sync_impl;
  auto parsed = jsonParse(body);
  if (!parsed.ok()) return parsed.error();
  matrixSyncResponse out;
  const Json& doc = *parsed;
  if (Error err = jsonExpectObject(doc)) return err;
  if (doc.is_null()) return out;
  if (Error err = jsonGet(doc, "next_batch", out.NextBatch)) return err;
  auto rooms = impl::objectMember(doc, "rooms", "");
  if (!rooms.ok()) return rooms.error();
  // An answer without rooms still carries next_batch, so a quiet poll moves the position on.
  if (*rooms == nullptr) return out;
  auto join = impl::objectMember(**rooms, "join", "rooms");
  if (!join.ok()) return join.error();
  if (*join != nullptr) {
    for (auto it = (*join)->begin(); it != (*join)->end(); ++it) {
      const std::string roomPath = jsonPathMember("rooms.join", it.key());
      if (Error err = jsonExpectObject(*it, roomPath)) return err;
      std::vector<matrixRoomEvent> events;
      if (it->is_object()) {
        auto timeline = impl::objectMember(*it, "timeline", roomPath);
        if (!timeline.ok()) return timeline.error();
        if (*timeline != nullptr) {
          bool limited = false;
          std::string prevBatch;
          const std::string timelinePath = jsonPathMember(roomPath, "timeline");
          if (Error err = jsonGet(**timeline, "limited", limited, timelinePath)) return err;
          if (Error err = jsonGet(**timeline, "prev_batch", prevBatch, timelinePath)) return err;
          // A gap can be paged only from a token, so both are needed: limited with prev_batch "p1"
          // records "p1" for this room.
          if (limited && !prevBatch.empty()) out.Gaps[it.key()] = prevBatch;
          const std::string eventsPath = jsonPathMember(timelinePath, "events");
          auto evs = (*timeline)->find("events");
          if (evs != (*timeline)->end() && !evs->is_null()) {
            if (Error err = jsonExpectArray(*evs, eventsPath)) return err;
            for (std::size_t i = 0; i < evs->size(); ++i) {
              const Json& e = (*evs)[i];
              const std::string eventPath = jsonPathItem(eventsPath, i);
              auto ev = impl::decodeEvent(e, eventPath);
              if (!ev.ok()) return ev.error();
              events.push_back(std::move(*ev));
            }
          }
        }
      }
      // A room is listed even when it has no events, because Run takes the names of the joined
      // rooms from this list after the first sync.
      out.Join.emplace_back(it.key(), std::move(events));
    }
  }
  auto invite = impl::objectMember(**rooms, "invite", "rooms");
  if (!invite.ok()) return invite.error();
  if (*invite != nullptr) {
    for (auto it = (*invite)->begin(); it != (*invite)->end(); ++it) {
      out.Invite.push_back(it.key());
      out.InviteEntries[it.key()] = *it;
    }
  }
  return out;
}

// Request paths begin with a slash, so trailing ones are cut from the homeserver to avoid a double
// slash. The 30 seconds given to the HTTP client lie well above the 8 a poll may be held.
matrixSyncClient::matrixSyncClient(std::string homeserver, std::string token)
    : homeserver_(trimTrailingSlashes(homeserver)),
      token_(std::move(token)),
      http_(std::chrono::seconds(30)) {}

std::shared_ptr<matrixSyncClient> newMatrixSyncClient(const std::string& homeserver,
                                                      const std::string& token) {
  return std::make_shared<matrixSyncClient>(homeserver, token);
}

// `path` must come already escaped, while the query is escaped here. A null `body` sends neither a
// body nor a Content-Type.
Result<std::string> matrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const Query& query, const std::string* body,
                                                const CancelContext* cancel) const {
  HttpRequest req;
  req.method = method;
  req.url = homeserver_ + path;
  if (!query.empty()) {
    std::vector<std::string> parts;
    // Because the map is sorted, the same query always gives the same URL: dir=b and limit=100
    // become "?dir=b&limit=100".
    for (const auto& [k, v] : query) parts.push_back(queryEscape(k) + "=" + queryEscape(v));
    req.url.push_back('?');
    req.url += join(parts, "&");
  }
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_.send(req, cancel);
  if (!resp.ok()) return resp.error();
  if (resp->status < 300) return std::move(resp->body);
  // Run searches this text for ": HTTP 400" to recognise a refused position, so a change of
  // wording here must be made there too. The path is shown without its query.
  return makeError(
      fmt::format("Matrix {} {}: HTTP {}: {}", method, path, resp->status, trimSpace(resp->body)));
}

Result<matrixSyncResponse> matrixSyncClient::sync(const CancelContext& ctx, const std::string& since,
                                                  const std::string& filter) const {
  // The timeout is in milliseconds and is the time the homeserver may hold the request when it has
  // nothing new.
  Query q{{"timeout", "8000"}};
  if (!since.empty()) q["since"] = since;
  if (!filter.empty()) q["filter"] = filter;
  auto body = doRequest("GET", "/_matrix/client/v3/sync", q, nullptr, &ctx);
  if (!body.ok()) return body.error();
  auto decoded = decodeSyncResponse(*body);
  if (!decoded.ok()) return wrapError("parsing sync response: ", decoded.error());
  return decoded;
}

Error matrixSyncClient::joinRoom(const std::string& room, const CancelContext* cancel) const {
  const std::string body = "{}";
  // Room IDs and aliases hold characters such as "!", "#" and ":", so the room is escaped before
  // it becomes part of the path.
  auto resp = doRequest("POST", "/_matrix/client/v3/join/" + pathEscape(room), {}, &body, cancel);
  return resp.error();
}

// Pages backwards, newest event first, and reverses the whole list at the end: pages [9, 8] and
// [7, 6] come back as 6, 7, 8, 9. An error on a later page drops the earlier ones too, so the
// caller never gets a list with an unnoticed hole.
Result<matrixSyncClient::Gap> matrixSyncClient::eventsBefore(const std::string& room, const std::string& from,
                                                             const std::string& to, std::size_t maxEvents,
                                                             const CancelContext& ctx) const {
  Gap gap;
  std::string page = from;
  const std::string path = "/_matrix/client/v3/rooms/" + pathEscape(room) + "/messages";
  for (;;) {
    Query q{{"dir", "b"}, {"from", page}, {"limit", "100"}};
    if (!to.empty()) q["to"] = to;
    auto body = doRequest("GET", path, q, nullptr, &ctx);
    if (!body.ok()) return body.error();
    auto parsed = jsonParse(*body);
    if (!parsed.ok()) return wrapError("parsing messages: ", parsed.error());
    if (Error err = jsonExpectObject(*parsed)) return wrapError("parsing messages: ", err);
    auto chunk = parsed->find("chunk");
    if (chunk == parsed->end() || !chunk->is_array()) return makeError("parsing messages: no chunk");
    for (std::size_t i = 0; i < chunk->size(); ++i) {
      // Tested before an event is added, so `complete` turns false only when there really is one
      // more. With a limit of 1000, exactly 1000 events stay complete and the 1001st ends the
      // walk; the newest 1000 are kept.
      if (gap.events.size() == maxEvents) {
        gap.complete = false;
        break;
      }
      auto ev = matrix_sync_impl::decodeEvent((*chunk)[i], jsonPathItem("chunk", i));
      if (!ev.ok()) return wrapError("parsing messages: ", ev.error());
      gap.events.push_back(std::move(*ev));
    }
    std::string end;
    if (Error err = jsonGet(*parsed, "end", end)) return wrapError("parsing messages: ", err);
    // An unchanged token would fetch the same page for ever, so it ends the walk just as a missing
    // token or an empty page does.
    if (!gap.complete || chunk->empty() || end.empty() || end == page) break;
    page = end;
  }
  std::reverse(gap.events.begin(), gap.events.end());
  return gap;
}

Result<std::string> matrixSyncClient::whoami(const CancelContext* cancel) const {
  auto body = doRequest("GET", "/_matrix/client/v3/account/whoami", {}, nullptr, cancel);
  if (!body.ok()) return body.error();
  auto parsed = jsonParse(*body);
  if (!parsed.ok()) return parsed.error();
  std::string id;
  if (Error err = jsonGet(*parsed, "user_id", id)) return err;
  return id;
}

matrixSyncer::matrixSyncer(std::shared_ptr<matrixSyncClient> client, std::string mxid, bool watchAll,
                           MatrixMessageFunc onMessage, MatrixLogFunc logf)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_(std::move(logf)) {}

std::shared_ptr<matrixSyncer> newMatrixSyncer(std::shared_ptr<matrixSyncClient> client,
                                              const std::string& mxid, bool watchAll,
                                              MatrixMessageFunc onMessage, MatrixLogFunc logf) {
  return std::make_shared<matrixSyncer>(std::move(client), mxid, watchAll, std::move(onMessage),
                                        std::move(logf));
}

void matrixSyncer::AddRoom(const std::string& room) {
  if (room.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.insert(room);
}

bool matrixSyncer::shouldProcess(const std::string& room) const {
  // watchAll_ is const and can be read without the lock; only the room set needs it.
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.count(room) != 0;
}

void matrixSyncer::acceptInvites(const CancelContext& ctx, const matrixSyncResponse& resp, const char* what) {
  for (const std::string& room : resp.Invite) {
    if (!allowedUsers.empty()) {
      auto entry = resp.InviteEntries.find(room);
      const std::string inviter = entry == resp.InviteEntries.end() ? "" : inviterOf(entry->second, mxid_);
      if (!matrixUserAllowed(allowedUsers, inviter)) {
        // Left pending, logged once unless a new invitation replaces it.
        auto [seen, isNew] = refusedInvites_.try_emplace(room, inviter);
        // try_emplace leaves an existing entry alone, so seen->second is still the previous
        // inviter here. Two answers naming the same inviter log once; a different inviter after
        // that logs again and is remembered instead.
        if (isNew || seen->second != inviter) {
          seen->second = inviter;
          logf_(fmt::format("matrix sync: leaving invite to {} pending: inviter {} is not an allowed user",
                            room, quote(inviter)));
        }
        continue;
      }
    }
    logf_(fmt::format("matrix sync: accepting {} to {}", what, room));
    if (ctx.cancelled()) return;
    if (Error err = client_->joinRoom(room, &ctx)) {
      // A failed join is only logged and the room is not added, so one bad invitation holds up
      // neither the others nor the loop.
      logf_(fmt::format("matrix sync: join {} failed: {}", room, err.message()));
    } else {
      AddRoom(room);
    }
  }
}

namespace {

// A string member of an object, or empty.
std::string stringMember(const Json& obj, std::string_view key) {
  // Unlike jsonGet, this reports no error: a member of another type reads as empty.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The account's own arrival in the room: its membership becomes "join" (a
// changed display name or avatar is a join event too, after a join).
bool isOwnJoin(const matrixRoomEvent& ev, const std::string& mxid) {
  // The state key, not the sender, says whose membership the event describes.
  if (ev.Type != "m.room.member" || ev.StateKey != mxid) return false;
  if (stringMember(ev.Content, "membership") != "join") return false;
  // With prev_content "invite" or none at all, the join is an arrival; with "join" it only changes
  // the profile. The iterator is followed only after both tests before it have ruled out a missing
  // one.
  auto prev = ev.Unsigned.is_object() ? ev.Unsigned.find("prev_content") : ev.Unsigned.end();
  return !ev.Unsigned.is_object() || prev == ev.Unsigned.end() || stringMember(*prev, "membership") != "join";
}

// An edit (m.relates_to rel_type m.replace) restates a message; it is no new one.
bool isEdit(const Json& content) {
  // A reply has m.relates_to as well, but not this rel_type, so it still counts as a new message.
  if (!content.is_object()) return false;
  auto rel = content.find("m.relates_to");
  return rel != content.end() && stringMember(*rel, "rel_type") == "m.replace";
}

// The wall clock is needed because the result is compared with origin_server_ts, which counts from
// the Unix epoch.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Only event types and amounts are cut, not rooms: Run still reads the joined rooms and pending
// invitations from this answer.
const char* const initialSyncFilter =
    R"({"account_data":{"not_types":["*"]},"presence":{"not_types":["*"]},)"
    R"("room":{"account_data":{"not_types":["*"]},"ephemeral":{"not_types":["*"]},)"
    R"("state":{"lazy_load_members":true},"timeline":{"limit":1}}})";

void matrixSyncer::reportMessages(const std::string& room, const std::vector<matrixRoomEvent>& events) {
  // A room just joined can come with its earlier history: only what follows
  // the account's join is new.
  std::size_t first = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The last arrival wins, as after leaving and rejoining. For message, own join, message,
    // `first` becomes 2 and only the final message is looked at; a join at the very end leaves
    // nothing to report.
    if (isOwnJoin(events[i], mxid_)) first = i + 1;
  }
  const int64_t oldest = nowMillis() - catchUpWindow.count();
  for (std::size_t i = first; i < events.size(); ++i) {
    const matrixRoomEvent& ev = events[i];
    // Skipping the account's own messages keeps a receiver that writes to the room from being
    // called for its own words.
    if (ev.Type != "m.room.message" || ev.Sender == mxid_) continue;
    if (!ev.Content.is_object() && !ev.Content.is_null()) continue;
    // A timestamp of 0 means none was sent, so age cannot be judged and the event passes.
    if (ev.OriginServerTS != 0 && ev.OriginServerTS < oldest) continue;
    if (isEdit(ev.Content)) continue;
    std::string msgtype;
    std::string body;
    // An error from jsonGet means a member of the wrong type; that event alone is passed over and
    // the loop goes on.
    if (ev.Content.is_object() &&
        (jsonGet(ev.Content, "msgtype", msgtype) || jsonGet(ev.Content, "body", body))) {
      continue;
    }
    if (msgtype != "m.text" || body.empty()) continue;
    // Set only for the duration of the callback. currentEventId() returns a reference to it, so a
    // receiver that needs the ID later must copy it.
    currentEventId_ = ev.EventID;
    onMessage_(room, ev.Sender, body);
    currentEventId_.clear();
  }
}

bool matrixSyncer::fillGaps(const CancelContext& ctx, const std::string& since, matrixSyncResponse& resp) {
  // Bounded: past this many a burst's oldest messages are given up, loudly.
  constexpr std::size_t maxMissed = 1000;
  for (auto& [room, events] : resp.Join) {
    auto gap = resp.Gaps.find(room);
    if (gap == resp.Gaps.end() || !shouldProcess(room)) continue;
    // Reads back from where the cut timeline begins to the position of the previous poll, which is
    // exactly the stretch the answer left out.
    auto missed = client_->eventsBefore(room, gap->second, since, maxMissed, ctx);
    if (!missed.ok()) {
      logf_(fmt::format("matrix sync: reading the messages missed in {} failed: {} — retrying in 5s", room,
                        missed.error().message()));
      // One unreadable room gives up the round. Run has reported nothing of it yet and keeps
      // `since`, so the next poll covers the same stretch.
      return false;
    }
    if (!missed->complete) {
      logf_(fmt::format("matrix sync: more than {} messages missed in {}; the older ones are not read", maxMissed,
                        room));
    }
    // Both lists are oldest first, so the missed events go in front; reportMessages relies on this
    // order to find the account's join.
    events.insert(events.begin(), std::make_move_iterator(missed->events.begin()),
                  std::make_move_iterator(missed->events.end()));
  }
  return true;
}

Error matrixSyncer::Run(const CancelContext& ctx) {
  if (mxid_.empty()) {
    auto id = client_->whoami(&ctx);
    // Cancellation is tested before the result throughout Run, because a request ended by it can
    // come back as a failure, and stopping is not an error.
    if (ctx.cancelled()) return {};
    if (!id.ok()) return wrapError("whoami: ", id.error());
    mxid_ = *id;
  }
  logf_("matrix sync: running as " + mxid_);

  std::string since = resumeFrom;
  // A resumed run skips the first sync and so does not learn the joined rooms from it, which
  // matters unless all rooms are watched.
  if (!since.empty()) {
    logf_("matrix sync: resuming from the saved position");
  } else {
    auto first = client_->sync(ctx, "", initialSyncFilter);
    if (ctx.cancelled()) return {};
    if (!first.ok()) return wrapError("initial sync: ", first.error());
    // Messages from before the start are never reported.
    since = first->NextBatch;
    if (!watchAll_) {
      for (const auto& [room, events] : first->Join) AddRoom(room);
    }
    acceptInvites(ctx, *first, "pending invite");
    if (onPosition) onPosition(since);
    logf_("matrix sync: initial sync complete, entering loop");
  }

  bool resuming = !resumeFrom.empty();
  for (;;) {
    if (ctx.cancelled()) return {};
    auto resp = client_->sync(ctx, since);
    if (ctx.cancelled()) return {};
    if (!resp.ok()) {
      // A saved position the homeserver no longer takes: start from now.
      if (resuming && resp.error().message().find(": HTTP 400") != std::string::npos) {
        logf_(fmt::format("matrix sync: the saved position was refused ({}); starting from now",
                          resp.error().message()));
        auto fresh = client_->sync(ctx, "", initialSyncFilter);
        if (ctx.cancelled()) return {};
        // If the fresh sync fails too, `resuming` stays true and control falls to the ordinary
        // retry, so the next round can try this again.
        if (fresh.ok()) {
          since = fresh->NextBatch;
          resuming = false;
          if (onPosition) onPosition(since);
          continue;
        }
      }
      logf_(fmt::format("matrix sync: sync error: {} — retrying in 5s", resp.error().message()));
      if (!ctx.sleepFor(retryDelay)) return {};
      continue;
    }
    resuming = false;
    if (!fillGaps(ctx, since, *resp)) {
      // fillGaps also fails when its request is cancelled, so that is checked before the pause.
      if (ctx.cancelled() || !ctx.sleepFor(retryDelay)) return {};
      continue;
    }
    acceptInvites(ctx, *resp, "invite");
    for (const auto& [room, events] : resp->Join) {
      if (shouldProcess(room)) reportMessages(room, events);
    }
    // Saved only once what came before it was handed on.
    since = resp->NextBatch;
    if (onPosition) onPosition(since);
  }
}

}  // namespace fenno
