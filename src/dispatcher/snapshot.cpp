/*
 * Turns the routing core's current model into one self-contained picture with the JSON answers
 * already encoded, so that a reader needs neither the core nor an encoding step. Slots are copied
 * and encoded anew on each call. The queue and its JSON are carried over from the previous picture
 * by shared pointer while the queue version stands still.
 */
#include "dispatcher/snapshot.h"

#include "base/json.h"
#include "dispatcher/core.h"
#include "net/http_client.h"

namespace fenno {

std::shared_ptr<const Snapshot> takeSnapshot(const RoutingCore& core, const Snapshot* prev,
                                             int64_t prevQueueVersion, Time at) {
  auto s = std::make_shared<Snapshot>();
  s->version = core.version();
  s->watermarks = core.watermarks();
  s->matrixSince = core.matrixSince();
  s->at = at;
  s->slots.reserve(core.slots().size());
  Json slots = Json::object();
  for (const auto& [name, st] : core.slots()) {  // sorted by name
    s->slots.push_back(st);
    Json entry = Json::object();
    Json cfg = Json::object();
    cfg["Name"] = st.Config.Name;
    cfg["URL"] = urlForDisplay(st.Config.URL);  // neither the token nor a password is shown
    entry["Config"] = std::move(cfg);
    Json fields = slotStateFieldsToJson(st);
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    slots[name] = std::move(entry);
  }
  Json out = Json::object();
  out["queue_length"] = core.queue().size();
  out["slots"] = std::move(slots);
  s->slotsJson = jsonEncode(out) + "\n";

  // prevQueueVersion has to be the core's queue version as of prev: a mismatched number could pass
  // off prev's queue as current. Without a prev both parts are built.
  if (prev != nullptr && prevQueueVersion == core.queueVersion()) {
    s->queue = prev->queue;
    s->queueJson = prev->queueJson;
  } else {
    s->queue = std::make_shared<const std::deque<queuedWork>>(core.queue());
    Json q = Json::array();
    for (const queuedWork& w : core.queue()) q.push_back(queuedWorkToJson(w));
    s->queueJson = std::make_shared<const std::string>(jsonEncode(q) + "\n");
  }
  return s;
}

}  // namespace fenno
