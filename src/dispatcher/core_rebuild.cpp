// A start without the state file: the slots' listeners say what they work
// on. Without this, a hand-out whose pick-up comment was never posted looks
// new to the first sweep and runs twice.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "dispatcher/core.h"

namespace fenno {

void RoutingCore::restoreFromSlots(const std::vector<std::pair<std::string, Result<SlotReport>>>& reports) {
  if (!withoutState_) return;
  // Two listeners that name one issue (one kept a hand-out whose agent had
  // finished): the newest hand-out is the one at work, as numbers only grow.
  std::map<WorkKey, int64_t> newest;
  for (const auto& [name, report] : reports) {
    if (!report.ok() || report->assignment <= 0) continue;
    int64_t& n = newest[WorkKey{report->repo, report->issue}];
    n = std::max(n, report->assignment);
  }
  std::set<WorkKey> taken;
  bool restored = false;
  for (const auto& [name, report] : reports) {
    auto it = slots_.find(name);
    if (it == slots_.end()) continue;
    slotState& s = it->second;
    if (!report.ok()) {
      log(fmt::format("dispatcher: load: no state file; slot {} could not say what it works on ({}) — free",
                      name, report.error().message()));
      continue;
    }
    const SlotReport& r = *report;
    // Numbers never repeat, whichever slot's report is taken.
    lastAssignment_ = std::max(lastAssignment_, r.assignment);
    // A hand-out from a record that did not name its comment has no
    // request: the slot is busy all the same, or the next request on the
    // issue would go to a second agent beside the one at work.
    if (r.assignment <= 0 || s.Status != SlotStatus::free) continue;
    const WorkKey key{r.repo, r.issue};
    if (r.assignment != newest[key] || !taken.insert(key).second) {
      log(fmt::format("dispatcher: load: no state file; slot {} reports issue={} repo={}, already restored for "
                      "another slot — free",
                      name, r.issue, r.repo));
      continue;
    }
    auto since = parseRFC3339(r.since);
    giveWork(s, key, since.ok() ? *since : clockNow(), r.assignment, r.request);
    s.Work.reset();  // the listener does not say the intent; the sweep's copy of the request does
    if (!r.request.empty()) {
      restoredRequests_[r.request] = {name, key};
      if (!handled(r.request)) markHandled(r.request);
    }
    restored = true;
    log(fmt::format("dispatcher: load: no state file; restored slot {} busy (issue={} repo={} assignment={} "
                    "request={}) from its listener",
                    name, r.issue, r.repo, r.assignment, r.request));
  }
  if (!restored) return;
  ++version_;
  if (clearIfBroken()) return;
  (void)save();  // on a failure the next event saves again
}

bool RoutingCore::adoptRestored(const wakeupEvent& evt, const std::string& intent, Effects& fx) {
  auto it = restoredRequests_.find(evt.Request);
  if (evt.Request.empty() || it == restoredRequests_.end() || !(it->second.key == WorkKey{evt.Repo, evt.Issue}))
    return false;
  const std::string name = it->second.slot;
  restoredRequests_.erase(it);
  // The sweep brings a request only while no acknowledgement follows it:
  // its pick-up comment was never posted. It is due even when the work is
  // done by now, as the mark that the request was handled.
  slotState& s = slots_.at(name);
  if (s.busyWith({evt.Repo, evt.Issue}) && s.Request == evt.Request && !s.Work) s.Work = queuedWork{evt, intent};
  if (!evt.Repo.empty())
    owe({name, evt.Repo, evt.Issue, pickUpText(name, intent), "dispatcher: post ack comment failed: "}, fx);
  log(fmt::format("dispatcher: issue={} repo={}: slot {} had this request before the restart; posting its "
                  "pick-up comment",
                  evt.Issue, evt.Repo, name));
  fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, intent, name, "handed out before the restart"));
  touch(fx, false);
  return true;
}

// A slot restored from its listener's word knows its request but not the
// intent. An answered copy of the request (its pick-up was posted) gives it,
// so that the slot, once lost, can queue its work again.
void RoutingCore::keepRestoredIntent(const wakeupEvent& evt, const std::string& intent, Effects& fx) {
  if (evt.Request.empty()) return;
  for (auto& [name, s] : slots_) {
    if (s.Work || s.Request != evt.Request || !s.busyWith({evt.Repo, evt.Issue})) continue;
    s.Work = queuedWork{evt, intent};
    restoredRequests_.erase(evt.Request);  // answered: no pick-up is owed
    touch(fx, false);
  }
}

}  // namespace fenno
