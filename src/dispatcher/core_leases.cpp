// Leases: a busy slot must keep answering its probes and, with a job
// deadline, finish in time. A slot whose listener is gone for long enough
// is lost: its work goes back to the head of the queue under the same
// request id, and the slot takes nothing until it answers again. The
// probes are made off the routing task; their results arrive here as one
// LeaseCheck, which is also when deadlines are looked at.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/core.h"
#include "dispatcher/messages.h"

namespace fenno {
namespace core_leases_impl {

// The reminder goes out this far into the deadline: an agent that reads it
// still has a tenth of its time to finish and say so.
int64_t reminderAfterMs(std::chrono::milliseconds deadline) { return deadline.count() - deadline.count() / 10; }

std::string encodeReminderMessage(const slotState& s, const Time& deadline) {
  Json m = Json::object();  // members in key order
  if (s.Assignment != 0) m["assignment"] = s.Assignment;
  m["deadline"] = formatRFC3339Nano(deadline);
  m["event"] = "reminder";
  m["issue"] = s.AssignedIssue;
  m["message"] =
      "The job deadline is near: run `fenno agent done` when the work is finished, or the slot is stopped and freed "
      "at the deadline.";
  m["repo"] = s.AssignedRepo;
  if (!s.Request.empty()) m["request"] = s.Request;
  return jsonEncode(m);
}

}  // namespace core_leases_impl

using namespace core_leases_impl;  // NOLINT(google-build-using-namespace): this file's own helpers

void RoutingCore::onLeaseCheck(const LeaseCheck& e, Effects& fx) {
  const Time now = clockNow();
  for (const SlotProbe& p : e.probes) {
    auto it = slots_.find(p.slot);
    if (it == slots_.end()) continue;
    slotState& s = it->second;
    if (p.lost) {
      if (s.Status == SlotStatus::lost && p.error.empty()) markBack(s, fx);
      continue;
    }
    if (s.Status == SlotStatus::free && s.OpenedPR != 0 && p.assignment == 0) {
      releaseGonePROwner(s, p, now, fx);
      continue;
    }
    // A result for work the slot no longer has says nothing about its lease.
    if (s.Status != SlotStatus::busy || s.Assignment != p.assignment) continue;
    if (p.error.empty()) {
      unreachableSince_.erase(p.slot);
      continue;
    }
    auto [at, fresh] = unreachableSince_.try_emplace(p.slot, p.assignment, now);
    if (!fresh && at->second.first != p.assignment) at->second = {p.assignment, now};
    if (now.unixMilli() - at->second.second.unixMilli() < cfg_.leases.lostAfter.count()) continue;
    // The stop is tried first, though it will hardly arrive: a listener
    // that is only cut off from us tells its agent to stop. A listener that
    // answers it, if only to refuse, is there and its agent may be at work:
    // handing the work on would run it twice. Not lost, the count starts
    // again. Another slot's listener at the address answers too, and so
    // does a server without the route (404, 405): both are lost all the
    // same.
    Delivery stop = stopWork(s);
    const bool listenerThere = stop.status != 0 && stop.status != 404 && stop.status != 405;
    if (listenerThere && !hasPrefix(p.error, "identity mismatch")) {
      log(fmt::format("dispatcher: slot {} fails its probes ({}) but its listener answered the stop with HTTP {} — "
                      "kept busy",
                      p.slot, p.error, stop.status));
      at->second.second = now;
      continue;
    }
    markLost(s, p.error, fx);
  }
  // Leases that ended above are gone with their assignments.
  for (auto it = unreachableSince_.begin(); it != unreachableSince_.end();) {
    const slotState& s = slots_.at(it->first);
    const bool current = (s.Status == SlotStatus::busy && s.Assignment == it->second.first) ||
                         (s.Status == SlotStatus::free && s.OpenedPR != 0 && it->second.first == 0);
    it = current ? std::next(it) : unreachableSince_.erase(it);
  }
  if (cfg_.leases.jobDeadline.count() > 0) {
    for (const std::string& name : order_) checkDeadline(slots_.at(name), fx);
  }
}

// Follow-ups on a pull request go to the free slot that opened it, and are
// refused while it fails its check (it may be back soon). One that fails its
// probes for the whole lease time is taken for gone: the pull request is no
// longer its own, and its follow-ups go to any slot.
void RoutingCore::releaseGonePROwner(slotState& s, const SlotProbe& p, const Time& now, Effects& fx) {
  if (p.error.empty()) {
    unreachableSince_.erase(p.slot);
    return;
  }
  auto [at, fresh] = unreachableSince_.try_emplace(p.slot, 0, now);
  if (!fresh && at->second.first != 0) at->second = {0, now};
  if (now.unixMilli() - at->second.second.unixMilli() < cfg_.leases.lostAfter.count()) return;
  log(fmt::format("dispatcher: slot {} fails its probes ({}) — pull request #{} is no longer its own; its "
                  "follow-ups go to any slot",
                  p.slot, p.error, s.OpenedPR));
  s.OpenedPR = 0;
  unreachableSince_.erase(at);
  touch(fx, false);
}

Delivery RoutingCore::sendStop(const slotState& s, const WorkKey& work, const std::string& request,
                               int64_t assignment) {
  Delivery d = ports_.gateway->deliver(s.Config, encodeStopMessage(work.repo, work.issue, request, assignment));
  if (d.outcome != Delivery::Outcome::delivered)
    log(fmt::format("dispatcher: stop signal to slot {} failed: {}", s.Config.Name, d.error.message()));
  return d;
}

Delivery RoutingCore::stopWork(const slotState& s) {
  return sendStop(s, {s.AssignedRepo, s.AssignedIssue}, s.Request, s.Assignment);
}

void RoutingCore::forgetWork(slotState& s) {
  s.AssignedIssue = 0;
  s.AssignedRepo.clear();
  if (s.Assignment != 0) s.LastFreed = s.Assignment;  // its later done is a repeat, and changes nothing
  s.Assignment = 0;
  s.Request.clear();
  unreachableSince_.erase(s.Config.Name);
  reminded_.erase(s.Config.Name);
}

Decision RoutingCore::endWork(slotState& s, const std::string& reason, bool stopSent) {
  const std::string& name = s.Config.Name;
  if (!stopSent) (void)stopWork(s);
  wakeupEvent was;
  was.Repo = s.AssignedRepo;
  was.Issue = s.AssignedIssue;
  was.Request = s.Request;
  Decision dec = decision(DecisionOutcome::freed, was, {}, name, reason);
  forgetWork(s);
  return dec;
}

void RoutingCore::markLost(slotState& s, const std::string& why, Effects& fx) {
  const std::string& name = s.Config.Name;
  const Time now = clockNow();
  const WorkKey key{s.AssignedRepo, s.AssignedIssue};
  std::optional<queuedWork> work = s.Work;
  const LostLease lease{now, key, s.Assignment, s.Request};
  Decision dec = endWork(s, "slot lost", true);  // the stop went before
  s.Lost = lease;
  s.Status = SlotStatus::lost;
  s.Work.reset();
  touch(fx, false);
  const std::string lostText = fmt::format("**{}** stopped answering (unreachable for {}: {})", name,
                                           cfg_.leases.lostAfterText, why);
  if (work) {
    unqueue(key);
    queue_.push_front(*work);
    touch(fx, true);
    log(fmt::format("dispatcher: slot {} lost: unreachable for {} ({}); issue={} repo={} back at the head of the "
                    "queue",
                    name, cfg_.leases.lostAfterText, why, key.issue, key.repo));
    if (!key.repo.empty())
      owe({"", key.repo, key.issue,
           lostText + " — your request is back at the head of the queue and goes to the next free "
                      "slot.",
           "dispatcher: post slot-lost comment failed: "},
          fx);
  } else {
    // Restored from a file that did not keep the request: nothing to queue.
    log(fmt::format("dispatcher: slot {} lost: unreachable for {} ({}); issue={} repo={} not queued again: its "
                    "request is not known",
                    name, cfg_.leases.lostAfterText, why, key.issue, key.repo));
    if (!key.repo.empty())
      owe({"", key.repo, key.issue, lostText + " — please post your request again.",
           "dispatcher: post slot-lost comment failed: "},
          fx);
  }
  fx.decisions.push_back(std::move(dec));
  ++fx.drains;
}

void RoutingCore::markBack(slotState& s, Effects& fx) {
  const std::string& name = s.Config.Name;
  if (s.Lost) {
    // Its agent may have worked on through the outage; the work is
    // someone else's now.
    (void)sendStop(s, s.Lost->work, s.Lost->request, s.Lost->assignment);
  }
  s.Status = SlotStatus::free;
  s.Lost.reset();
  s.AssignedAt = Time{};
  touch(fx, false);
  log(fmt::format("dispatcher: slot {} answers again — marked free", name));
  fx.decisions.push_back(decision(DecisionOutcome::freed, wakeupEvent{}, {}, name, "slot back"));
  ++fx.drains;
}

void RoutingCore::checkDeadline(slotState& s, Effects& fx) {
  if (s.Status != SlotStatus::busy || s.AssignedAt.isZero()) return;
  const std::string& name = s.Config.Name;
  const Time now = clockNow();
  const int64_t age = now.unixMilli() - s.AssignedAt.unixMilli();
  const auto reminded = reminded_.find(name);
  const bool remindedThis = reminded != reminded_.end() && reminded->second.first == s.Assignment;
  if (age < reminderAfterMs(cfg_.leases.jobDeadline)) return;
  // The reminder comes first, always in an earlier check than the stop.
  if (!remindedThis) {
    const Time deadline = Time::fromUnixMilli(s.AssignedAt.unixMilli() + cfg_.leases.jobDeadline.count());
    Delivery d = ports_.gateway->deliver(s.Config, encodeReminderMessage(s, deadline));
    if (d.outcome != Delivery::Outcome::delivered) {
      log(fmt::format("dispatcher: deadline reminder to slot {} failed: {}", name, d.error.message()));
    } else {
      log(fmt::format("dispatcher: reminded slot {} of its deadline (issue={} repo={})", name, s.AssignedIssue,
                      s.AssignedRepo));
    }
    reminded_[name] = {s.Assignment, now};
    return;
  }
  if (age < cfg_.leases.jobDeadline.count() || now.unixMilli() <= reminded->second.second.unixMilli()) return;
  const WorkKey key{s.AssignedRepo, s.AssignedIssue};
  Decision dec = endWork(s, "job deadline");
  s.Status = SlotStatus::free;
  touch(fx, false);
  log(fmt::format("dispatcher: slot {} marked free: no done within the job deadline of {} (issue={} repo={})", name,
                  cfg_.leases.jobDeadlineText, key.issue, key.repo));
  if (!key.repo.empty())
    owe({"", key.repo, key.issue,
         fmt::format("**{}** did not report done within the job deadline of {} — it was told to stop "
                     "and the slot is free again. Post `/claude` again to run the request again.",
                     name, cfg_.leases.jobDeadlineText),
         "dispatcher: post deadline comment failed: "},
        fx);
  fx.decisions.push_back(std::move(dec));
  ++fx.drains;
}

}  // namespace fenno
