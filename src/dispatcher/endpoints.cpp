// The control interface: slot reports from agents, status listings and the
// broadcast fan-out.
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
  // The map orders keys by byte value and holds pointers into v, which outlives the call, so
  // nothing is copied before the recursive step builds each value. The map has to be gone through
  // rather than v itself, because out keeps the order in which members are inserted.
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, val] : sorted) out[k] = canonicalBroadcastValue(*val);
    return out;
  }
  // Elements keep their order, as position has meaning in an array; objects inside them are still
  // sorted by the recursion.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(canonicalBroadcastValue(e));
    return out;
  }
  // A double holds integers exactly only up to 2^53, so 9007199254740993 goes out as
  // 9007199254740992. Strings, booleans and null fall through unchanged.
  if (v.is_number()) return Json(v.get<double>());
  return v;
}

}  // namespace endpoints_impl

std::vector<Route> Dispatcher::Router() {
  // Handlers hold a weak reference, so the route table doesn't keep the dispatcher alive. A
  // successful lock() owns it until the handler returns, so it can't be destroyed in the middle of
  // a request; after its end, bound routes answer 503.
  std::weak_ptr<Dispatcher> weak = weak_from_this();
  auto bind = [weak](void (Dispatcher::*fn)(const ServerRequest&, ServerResponse&)) -> Handler {
    return [weak, fn](const ServerRequest& req, ServerResponse& resp) {
      if (auto self = weak.lock()) {
        ((*self).*fn)(req, resp);
      } else {
        resp.text(503, "shutting down");
      }
    };
  };
  return {
      {"/wakeup", "POST", bind(&Dispatcher::HandleWakeup), maxEventBody},
      {"/slot/free", "POST", bind(&Dispatcher::HandleSlotFree), 0},
      {"/slot/opened-pr", "POST", bind(&Dispatcher::HandleSlotOpenedPR), 0},
      {"/slots", "GET", bind(&Dispatcher::HandleSlots), 0},
      {"/queue", "GET", bind(&Dispatcher::HandleQueue), 0},
      {"/broadcast", "POST", bind(&Dispatcher::HandleBroadcast), maxEventBody},
      {"/healthz", "", [](const ServerRequest&, ServerResponse& resp) { resp.status = 200; }, 0},
  };
}

bool Dispatcher::changeSlot(const std::string& name, ServerResponse& resp,
                            const std::function<void(slotState&)>& change) {
  {
    MutexLock lock(mu_);
    slotState* slot = findSlot(name);
    if (slot == nullptr) {
      resp.text(404, "unknown slot");
      return false;
    }
    // The callback runs with mu_ held, so it must stay short and must not take mu_ itself.
    // changed() has to follow it under the same lock: HandleSlots trusts the version to tell
    // whether its stored answer still fits.
    change(*slot);
    changed();
    checkInvariants();
  }
  // saveMu_ is ordered before mu_, so the save waits until the block above has released mu_.
  save();
  return true;
}

void Dispatcher::HandleSlotFree(const ServerRequest& req, ServerResponse& resp) {
  auto parsed = jsonParsePrefix(req.body);
  std::string name;
  // A body of null passes the type test but leaves name empty, so it gets the same 400 as a
  // missing slot.
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null()) ||
      (parsed->is_object() && jsonGet(*parsed, "slot", name)) || name.empty()) {
    resp.text(400, "slot is required");
    return;
  }
  const bool found = changeSlot(name, resp, [](slotState& slot) {
    // OpenedPR is left alone on purpose of routing: dispatchIssue later looks for a free slot
    // whose OpenedPR matches, and so sends a comment on that PR back to the slot that opened it.
    slot.Status = SlotStatus::free;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt = Time{};
  });
  if (!found) return;
  logLine(fmt::format("dispatcher: slot {} marked free", name));
  resp.status = 200;
  startDrain();  // runs on its own; the answer doesn't wait for it
}

void Dispatcher::HandleSlotOpenedPR(const ServerRequest& req, ServerResponse& resp) {
  auto parsed = jsonParsePrefix(req.body);
  std::string name;
  int64_t pr = 0;
  // A pr below 1 is refused because 0 in OpenedPR means that the slot has no PR.
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null()) ||
      (parsed->is_object() && (jsonGet(*parsed, "slot", name) || jsonGet(*parsed, "pr", pr))) ||
      name.empty() || pr < 1) {
    resp.text(400, "slot and pr are required");
    return;
  }
  if (!changeSlot(name, resp, [pr](slotState& slot) { slot.OpenedPR = pr; })) return;
  logLine(fmt::format("dispatcher: slot {} recorded opened PR #{}", name, pr));
  resp.status = 200;
}

void Dispatcher::HandleSlots(const ServerRequest&, ServerResponse& resp) {
  // Polled far more often than the model changes: rendered once per version.
  std::shared_ptr<const std::string> cached;
  std::vector<slotState> copy;
  std::size_t queueLen = 0;
  int64_t version;
  {
    // Version and state are read under one lock, so the copy is exactly what that version stands
    // for. The stored version starts at -1 and version_ at 0, so the first request always renders.
    MutexLock lock(mu_);
    version = version_.load();
    if (slotsAnswerVersion_ == version) {
      cached = slotsAnswer_;
    } else {
      copy.reserve(slots_.size());
      for (const auto& [name, st] : slots_) copy.push_back(st);  // sorted by name
      queueLen = queue_.size();
    }
  }
  // The shared pointer keeps this text alive even if another request replaces slotsAnswer_ while
  // it is being sent.
  if (cached) {
    resp.json(200, *cached);
    return;
  }
  Json slots = Json::object();
  for (const slotState& st : copy) {
    Json entry = Json::object();
    Json cfg = Json::object();
    cfg["Name"] = st.Config.Name;
    cfg["URL"] = st.Config.URL;  // the token is never shown
    entry["Config"] = std::move(cfg);
    Json fields = slotStateFieldsToJson(st);
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    slots[st.Config.Name] = std::move(entry);
  }
  Json out = Json::object();
  out["queue_length"] = queueLen;
  out["slots"] = std::move(slots);
  auto answer = std::make_shared<const std::string>(jsonEncode(out) + "\n");
  {
    MutexLock lock(mu_);
    // Rendering ran without mu_, so a newer answer may already be stored. If requests render
    // versions 7 and 8 and 8 finishes first, 7 > 8 is false and the newer text stays; the slower
    // request still sends its own.
    if (version > slotsAnswerVersion_) {
      slotsAnswer_ = answer;
      slotsAnswerVersion_ = version;
    }
  }
  resp.json(200, *answer);
}

void Dispatcher::HandleQueue(const ServerRequest&, ServerResponse& resp) {
  std::deque<queuedWork> copy;
  {
    MutexLock lock(mu_);
    // The copy lets the encoding run without holding up routing decisions. Entries come out front
    // to back, and an empty queue gives an empty array.
    copy = queue_;
  }
  Json out = Json::array();
  for (const queuedWork& w : copy) out.push_back(queuedWorkToJson(w));
  resp.json(200, jsonEncode(out) + "\n");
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
  // Only a missing event is filled in; a sender's own value is kept, whatever its type.
  if (!msg.contains("event")) msg["event"] = "broadcast";
  const std::string body = jsonEncode(endpoints_impl::canonicalBroadcastValue(msg));

  std::vector<SlotConfig> targets;
  {
    MutexLock lock(mu_);
    // slotsInOrder() returns pointers that are good only under mu_, so the configurations are
    // copied and the slow deliveries run unlocked. Busy and reserved slots get the broadcast too.
    for (slotState* s : slotsInOrder()) targets.push_back(s->Config);
  }
  int sent = 0;
  int failed = 0;
  for (const SlotConfig& slot : targets) {
    // One failure doesn't end the loop, so sent plus failed equals the number of slots, and the
    // answer is 200 even when some deliveries failed.
    if (Error err = postToSlot(slot, body)) {
      ++failed;
      logLine(fmt::format("dispatcher: broadcast to slot {} failed: {}", slot.Name, err.message()));
    } else {
      ++sent;
    }
  }
  logLine(fmt::format("dispatcher: broadcast sent={} failed={}", sent, failed));
  Json out = Json::object();
  out["failed"] = failed;
  out["sent"] = sent;
  resp.json(200, jsonEncode(out) + "\n");
}

}  // namespace fenno
