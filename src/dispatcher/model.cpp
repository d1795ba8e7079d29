/*
 * Sets up the slot table and keeps the rules that routing, draining and the control interface
 * share. slots_ owns each slot's state by name, while order_ gives the order in which slots are
 * tried. Code that touches slots_ or queue_ holds mu_, calls changed() after a change, and runs
 * checkInvariants() before it lets the lock go.
 */
#include "dispatcher/model.h"

#include <set>

#include <fmt/format.h>

#include "base/log.h"

namespace fenno {
namespace model_impl {

// Aborting skips destructors and any further save, so the broken state isn't written out from
// here.
[[noreturn]] void invariantBroken(const std::string& what) {
  logLine("dispatcher: internal error: " + what);
  std::abort();
}

}  // namespace model_impl

using model_impl::invariantBroken;

Json slotStateFieldsToJson(const slotState& s) {
  Json j = Json::object();
  j["status"] = slotStatusName(s.Status);
  // Zero and empty values are left out, but assigned_at is always written: an unassigned slot
  // without a PR shows just status and assigned_at.
  if (s.AssignedIssue != 0) j["assigned_issue"] = s.AssignedIssue;
  if (!s.AssignedRepo.empty()) j["assigned_repo"] = s.AssignedRepo;
  j["assigned_at"] = formatRFC3339Nano(s.AssignedAt);
  if (s.OpenedPR != 0) j["opened_pr"] = s.OpenedPR;
  return j;
}

Json queuedWorkToJson(const queuedWork& w) {
  Json j = Json::object();
  j["evt"] = wakeupEventToJson(w.Evt);
  j["intent"] = w.Intent;
  return j;
}

const char* slotStatusName(SlotStatus s) { return s == SlotStatus::busy ? "busy" : "free"; }

Dispatcher::Dispatcher(Options opts)
    : repo_(std::move(opts.repo)),
      selfURL_(std::move(opts.selfURL)),
      relayURL_(std::move(opts.relayURL)),
      matrixBotToken_(std::move(opts.matrixBotToken)),
      commenter_(std::move(opts.commenter)),
      tasks_(*opts.tasks),
      gateway_(opts.gateway ? std::move(opts.gateway) : newHttpSlotGateway(opts.tasks->stopContext())),
      clock_(opts.clock ? std::move(opts.clock) : Clock(&Time::now)),
      maxQueue_(opts.maxQueue),
      stateFile_(std::move(opts.stateFile)) {
  MutexLock lock(mu_);
  for (const SlotConfig& cfg : opts.slots) {
    auto it = slots_.find(cfg.Name);
    if (it == slots_.end()) {
      // For the names A, B, A, order_ becomes A, B: each name enters once, at its first place, so
      // slotsInOrder() never returns a slot twice.
      order_.push_back(cfg.Name);
      slots_.emplace(cfg.Name, slotState{cfg});
    } else {
      it->second = slotState{cfg};  // a name given twice keeps the later configuration
    }
    configs_[cfg.Name] = cfg;
  }
  // Per-slot identities only make sense for the REST poster: they share its
  // server and client and differ in the token.
  if (auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get())) {
    // Walking configs_ rather than opts.slots gives a repeated name the token of its last
    // configuration. Slots without a token get no entry here and fall back to commenter_ in
    // commenterForSlot().
    for (const auto& [name, cfg] : configs_) {
      if (cfg.Token.empty()) continue;
      slotCommenters_[name] = std::make_shared<HTTPCommenter>(http->BaseURL, cfg.Token, http->Client);
    }
  }
}

Dispatcher::~Dispatcher() = default;

std::shared_ptr<Dispatcher> NewDispatcher(Dispatcher::Options opts) {
  return std::make_shared<Dispatcher>(std::move(opts));
}

ForgejoCommenter& Dispatcher::commenterForSlot(const std::string& name) const {
  auto it = slotCommenters_.find(name);
  if (it != slotCommenters_.end()) return *it->second;
  return *commenter_;
}

slotState* Dispatcher::findSlot(const std::string& name) {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

std::vector<slotState*> Dispatcher::slotsInOrder() {
  std::vector<slotState*> out;
  out.reserve(order_.size());
  // at() can't throw here, since the constructor puts every name in order_ into slots_ too.
  for (const std::string& name : order_) out.push_back(&slots_.at(name));
  return out;
}

bool Dispatcher::handingOut(const WorkKey& k) {
  for (const auto& [name, s] : slots_) {
    // reserved must be tested first: an unused handing holds ("", 0), which is also the key of
    // chat work.
    if (s.reserved && s.handing == k) return true;
  }
  return false;
}

void Dispatcher::awaitHandout(MutexLock& lock, const WorkKey& k) {
  // The stop's cancel can't take mu_ to wake us, so waits look again often.
  while (handingOut(k) && !stopping()) lock.waitFor(handoutDone_, std::chrono::milliseconds(50));
}

void Dispatcher::unqueue(const WorkKey& k) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->Evt.Repo == k.repo && it->Evt.Issue == k.issue) {
      // Erasing invalidates the iterator, so the loop must end here; a key is queued at most once,
      // so nothing is missed.
      queue_.erase(it);
      changed();
      return;
    }
  }
}

void Dispatcher::checkInvariants() {
  std::set<WorkKey> taken;
  for (const auto& [name, s] : slots_) {
    // Busy and reserved slots share one set: a slot busy with issue 5 and another reserved for
    // issue 5 of the same repo make the second insert fail. The queue has its own set, so work may
    // be queued while a slot holds its key.
    if (s.Status == SlotStatus::busy && !taken.insert({s.AssignedRepo, s.AssignedIssue}).second) {
      invariantBroken(fmt::format("issue={} repo={} assigned to two slots", s.AssignedIssue, s.AssignedRepo));
    }
    if (s.reserved && !taken.insert(s.handing).second) {
      invariantBroken(fmt::format("issue={} repo={} handed out twice", s.handing.issue, s.handing.repo));
    }
  }
  std::set<WorkKey> queued;
  for (const queuedWork& w : queue_) {
    if (!queued.insert({w.Evt.Repo, w.Evt.Issue}).second) {
      invariantBroken(fmt::format("issue={} repo={} queued twice", w.Evt.Issue, w.Evt.Repo));
    }
  }
}

void Dispatcher::startDrain() {
  // The task keeps the dispatcher alive, so it never outlives what it uses.
  tasks_.spawn("queue drain", [self = shared_from_this()](const CancelContext&) { self->tryDrainQueue(); });
}

}  // namespace fenno
