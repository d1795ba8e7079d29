// The control interface: slot reports from agents, status listings and the
// broadcast fan-out. Reports are events decided in arrival order with the
// requests; listings answer from the published snapshot and never wait.
#include <fmt/format.h>

#include <map>

#include "base/json.h"
#include "base/log.h"
#include "dispatcher/model.h"

namespace fenno {
namespace endpoints_impl {

// A broadcast is re-encoded the way a generic JSON map is: members sorted at
// every level, numbers as doubles.
Json canonicalBroadcastValue(const Json& v) {
  if (v.is_object()) {
    // Sorted by key through pointers into `v`, which avoids copying values before they are
    // rebuilt.
    std::map<std::string, const Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, val] : sorted) out[k] = canonicalBroadcastValue(*val);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(canonicalBroadcastValue(e));
    return out;
  }
  // A double holds integers exactly up to 2^53; larger ones may be rounded.
  if (v.is_number()) return Json(v.get<double>());
  return v;
}

// A report whose body went past the route's limit.
bool refuseLongBody(const ServerRequest& req, ServerResponse& resp) {
  // True means the 413 is already in `resp` and the caller must return without touching it.
  if (!req.bodyTruncated) return false;
  resp.text(413, "request body too large");
  return true;
}

}  // namespace endpoints_impl

void writeAnswer(const Answer& a, ServerResponse& resp) {
  // A plain success goes out with an empty body and skips the text path, and with it the
  // Retry-After header.
  if (a.status == 200 && a.body.empty()) {
    resp.status = 200;
    resp.body.clear();
    return;
  }
  resp.text(a.status, a.body);
  if (a.retryAfterSeconds > 0) resp.headers.emplace_back("Retry-After", std::to_string(a.retryAfterSeconds));
}

std::vector<Route> Dispatcher::Router() {
  // Routes hold a weak pointer so that they don't keep the dispatcher alive. The dispatcher must
  // already be owned by a shared_ptr here, otherwise the lock fails and these handlers answer 503.
  std::weak_ptr<Dispatcher> weak = weak_from_this();
  auto bind = [weak](void (Dispatcher::*fn)(const ServerRequest&, ServerResponse&)) -> Handler {
    return [weak, fn](const ServerRequest& req, ServerResponse& resp) {
      // The locked pointer keeps the dispatcher alive until the handler returns.
      if (auto self = weak.lock()) {
        ((*self).*fn)(req, resp);
      } else {
        resp.text(503, "shutting down");
      }
    };
  };
  // Captures no dispatcher, so it answers 200 even after the dispatcher is gone.
  auto healthz = [](const ServerRequest& req, ServerResponse& resp) {
    if (endpoints_impl::refuseLongBody(req, resp)) return;
    resp.status = 200;
  };
  // Decisions: parsed on the event loop, answered when the routing task has
  // decided, with no thread waiting meanwhile.
  auto later = [weak](Parsed (Dispatcher::*parse)(const ServerRequest&) const) -> DeferredHandler {
    return [weak, parse](const ServerRequest& req, DeferredReply reply) {
      auto self = weak.lock();
      if (!self) {
        ServerResponse resp;
        resp.text(503, "shutting down");
        reply(std::move(resp));
        return;
      }
      // Parsing happens here, before anything is queued, and `reply` is handed over with the
      // result; from then on answerLater must see that it is called.
      self->answerLater(((*self).*parse)(req), std::move(reply));
    };
  };
  // Captures `later` by reference, which is fine because it runs only inside this function; the
  // handler it stores has its own copies.
  auto decided = [&](const char* path, Parsed (Dispatcher::*parse)(const ServerRequest&) const,
                     std::size_t maxBody) {
    Route r{path, "POST", {}, maxBody, true};
    r.deferred = later(parse);
    return r;
  };
  return {
      decided("/wakeup", &Dispatcher::parseWakeup, maxEventBody),
      decided("/slot/free", &Dispatcher::parseSlotFree, maxControlBody),
      decided("/slot/opened-pr", &Dispatcher::parseSlotOpenedPR, maxControlBody),
      {"/slots", "GET", bind(&Dispatcher::HandleSlots), maxControlBody, true},
      {"/queue", "GET", bind(&Dispatcher::HandleQueue), maxControlBody, true},
      {"/broadcast", "POST", bind(&Dispatcher::HandleBroadcast), maxEventBody, false},
      {"/healthz", "", healthz, maxControlBody, true},
  };
}

// Returns either a finished refusal or an event, and changes no dispatcher state. Both ways of
// answering share it, so they refuse the same bodies.
Dispatcher::Parsed Dispatcher::parseSlotFree(const ServerRequest& req) const {
  ServerResponse refused;
  if (endpoints_impl::refuseLongBody(req, refused)) return refused;
  auto parsed = jsonParsePrefix(req.body);
  std::string name;
  // A true result from jsonGet is an error, such as a slot of the wrong type. A body of null is
  // let through to the name check, where the empty name refuses it.
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null()) ||
      (parsed->is_object() && jsonGet(*parsed, "slot", name)) || name.empty()) {
    refused.text(400, "slot is required");
    return refused;
  }
  int64_t assignment = 0;
  // A negative number is refused; 0 passes on in the event, the value the variable starts with.
  if (parsed->is_object() && (jsonGet(*parsed, "assignment", assignment) || assignment < 0)) {
    refused.text(400, "assignment must be a positive integer");
    return refused;
  }
  return Event{SlotFreed{name, assignment}};
}

Dispatcher::Parsed Dispatcher::parseSlotOpenedPR(const ServerRequest& req) const {
  ServerResponse refused;
  if (endpoints_impl::refuseLongBody(req, refused)) return refused;
  auto parsed = jsonParsePrefix(req.body);
  std::string name;
  int64_t pr = 0;
  // After this check the body is certainly an object, since null leaves the name empty. That is
  // why the assignment below is read without asking again.
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null()) ||
      (parsed->is_object() && (jsonGet(*parsed, "slot", name) || jsonGet(*parsed, "pr", pr))) ||
      name.empty() || pr < 1) {
    refused.text(400, "slot and pr are required");
    return refused;
  }
  int64_t assignment = 0;
  if (jsonGet(*parsed, "assignment", assignment) || assignment < 0) {
    refused.text(400, "assignment must be a positive integer");
    return refused;
  }
  return Event{PROpened{name, pr, assignment}};
}

void Dispatcher::HandleSlotFree(const ServerRequest& req, ServerResponse& resp) { answer(parseSlotFree(req), resp); }

void Dispatcher::HandleSlotOpenedPR(const ServerRequest& req, ServerResponse& resp) {
  answer(parseSlotOpenedPR(req), resp);
}

// The direct counterpart of answerLater: the answer from decide is written before this returns,
// whereas answerLater passes a callback to submit.
void Dispatcher::answer(const Parsed& p, ServerResponse& resp) {
  if (const auto* refused = std::get_if<ServerResponse>(&p)) {
    resp = *refused;
    return;
  }
  writeAnswer(decide(std::get<Event>(p)), resp);
}

// True only for an arrived request whose event is issue_comment; refusals and slot reports give
// false and skip the wait for a sweep.
bool Dispatcher::ringsTheBell(const Parsed& p) {
  const auto* e = std::get_if<Event>(&p);
  const auto* r = e ? std::get_if<RequestArrived>(e) : nullptr;
  return r != nullptr && r->evt.Event == "issue_comment";
}

void Dispatcher::answerLater(Parsed p, DeferredReply reply) {
  // Refusals are answered at once and never reach submit. Past this point `p` holds an Event,
  // which the std::get calls below rely on.
  if (auto* refused = std::get_if<ServerResponse>(&p)) {
    reply(std::move(*refused));
    return;
  }
  // A comment record waits for a sweep (Forgejo's list, read off the event
  // loop) and is decided after it; the core runs each comment once, however
  // it came. When Forgejo can't be read, the record is decided as it is.
  if (sweeper_ && ringsTheBell(p)) {
    // The callback may run after this function returns, so it owns all it needs: a shared pointer
    // to the dispatcher, the record and the reply. It is mutable because the event is moved out of
    // it.
    sweeper_->whenSwept([self = shared_from_this(), p = std::move(p), reply = std::move(reply)]() mutable {
      self->submit(std::move(std::get<Event>(p)), [reply](const Answer& a) {
        ServerResponse resp;
        writeAnswer(a, resp);
        reply(std::move(resp));
      });
    });
    return;
  }
  // Everything else, and comments when there is no sweeper, is submitted directly.
  submit(std::move(std::get<Event>(p)), [reply](const Answer& a) {
    ServerResponse resp;
    writeAnswer(a, resp);
    reply(std::move(resp));
  });
}

void Dispatcher::HandleSlots(const ServerRequest& req, ServerResponse& resp) {
  if (endpoints_impl::refuseLongBody(req, resp)) return;
  resp.json(200, snapshot()->slotsJson);
}

void Dispatcher::HandleQueue(const ServerRequest& req, ServerResponse& resp) {
  if (endpoints_impl::refuseLongBody(req, resp)) return;
  // The published snapshot holds the queue text behind a pointer, hence the dereference that the
  // slots listing doesn't need.
  resp.json(200, *snapshot()->queueJson);
}

void Dispatcher::HandleBroadcast(const ServerRequest& req, ServerResponse& resp) {
  if (req.bodyReadError) {
    resp.text(400, "failed to read body");
    return;
  }
  auto parsed = jsonParse(req.body);
  if (!parsed.ok() || !parsed->is_object()) {
    resp.text(400, "invalid JSON");
    return;
  }
  Json msg = *parsed;
  // An event the sender gave is kept, whatever its value; the default fills in only when the key
  // is absent.
  if (!msg.contains("event")) msg["event"] = "broadcast";
  // Encoded once, so all slots get the same bytes: members b and a, given in that order, go out as
  // a, b, event.
  const std::string body = jsonEncode(endpoints_impl::canonicalBroadcastValue(msg));

  // Not a decision: the slots' configurations never change, so any
  // snapshot names them all.
  std::shared_ptr<const Snapshot> snap = snapshot();
  int sent = 0;
  int failed = 0;
  // Slots are posted to one after another, and a failure is counted without stopping the rest.
  // `snap` keeps the list alive throughout, even if a newer snapshot is published meanwhile.
  for (const slotState& s : snap->slots) {
    Delivery d = postToSlot(s.Config, body);
    if (d.outcome != Delivery::Outcome::delivered) {
      ++failed;
      logLine(fmt::format("dispatcher: broadcast to slot {} failed: {}", s.Config.Name, d.error.message()));
    } else {
      ++sent;
    }
  }
  logLine(fmt::format("dispatcher: broadcast sent={} failed={}", sent, failed));
  Json out = Json::object();
  out["failed"] = failed;
  out["sent"] = sent;
  // The status is 200 even when posts failed, so the caller must read the counts: three slots with
  // one unreachable give failed 1 and sent 2.
  resp.json(200, jsonEncode(out) + "\n");
}

}  // namespace fenno
