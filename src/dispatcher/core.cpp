// The routing core's frame: events in, effects out, the rules checked and
// the model saved after every change.
#include "dispatcher/core.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/messages.h"

namespace fenno {

namespace {

// What an acknowledgement of `evt` names: its comment id, or the print of a
// record that named none. Chat requests get no acknowledgement.
void nameAck(Ack& a, const wakeupEvent& evt) {
  if (evt.Repo.empty()) return;
  a.request = decimalId(evt.Request);
  if (a.request == 0) a.print = printOf(evt);
}

}  // namespace

const char* eventKindName(const Event& e) {
  struct {
    const char* operator()(const RequestArrived&) const { return "request"; }
    const char* operator()(const SweepDone&) const { return "sweep-done"; }
    const char* operator()(const MatrixPosition&) const { return "matrix-position"; }
    const char* operator()(const SlotFreed&) const { return "slot-free"; }
    const char* operator()(const PROpened&) const { return "opened-pr"; }
    const char* operator()(const DrainTick&) const { return "drain"; }
    const char* operator()(const LeaseCheck&) const { return "lease-check"; }
    const char* operator()(const AckPosted&) const { return "ack-posted"; }
    const char* operator()(const AckRetryTick&) const { return "ack-retry"; }
  } name;
  return std::visit(name, e);
}

std::string pickUpText(const std::string& slot, const std::string& intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

std::chrono::milliseconds ackRetryDelay(int failures) {
  constexpr std::chrono::milliseconds first = std::chrono::seconds(5);
  constexpr std::chrono::milliseconds most = std::chrono::minutes(5);
  std::chrono::milliseconds d = first;
  for (int i = 1; i < failures && d < most; ++i) d *= 2;
  return std::min(d, most);
}

RoutingCore::RoutingCore(Config config, Ports ports) : cfg_(std::move(config)), ports_(std::move(ports)) {
  for (const SlotConfig& c : cfg_.slots) {
    auto it = slots_.find(c.Name);
    if (it == slots_.end()) {
      order_.push_back(c.Name);
      slots_.emplace(c.Name, slotState{c});
    } else {
      it->second = slotState{c};  // a name given twice keeps the later configuration
    }
  }
}

const SlotConfig* RoutingCore::config(const std::string& name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second.Config;
}

void RoutingCore::log(const std::string& line) const {
  if (eventLog_ != nullptr) {
    eventLog_->push_back(line);
  } else if (ports_.log) {
    ports_.log(line);
  } else {
    logLine(line);
  }
}

Effects RoutingCore::handle(const Event& e) {
  Effects fx;
  eventLog_ = &fx.logLines;
  struct Reset {
    std::vector<std::string>*& p;
    ~Reset() { p = nullptr; }
  } reset{eventLog_};
  if (const auto* r = std::get_if<RequestArrived>(&e)) {
    deciding_ = &r->evt;
    onRequest(r->evt, fx, r->lateAfter, r->answered, r->edited);
    deciding_ = nullptr;
  } else if (const auto* m = std::get_if<MatrixPosition>(&e)) {
    if (m->since != matrixSince_) {
      matrixSince_ = m->since;
      touch(fx, false);
    }
  } else if (const auto* w = std::get_if<SweepDone>(&e)) {
    auto& mark = watermarks_[w->repo];
    if (!(mark == w->watermark)) {
      mark = w->watermark;
      touch(fx, false);
    }
  } else if (const auto* f = std::get_if<SlotFreed>(&e)) {
    onSlotFreed(*f, fx);
  } else if (const auto* p = std::get_if<PROpened>(&e)) {
    onPROpened(*p, fx);
  } else if (const auto* l = std::get_if<LeaseCheck>(&e)) {
    onLeaseCheck(*l, fx);
  } else if (const auto* a = std::get_if<AckPosted>(&e)) {
    onAckPosted(*a, fx);
  } else if (std::holds_alternative<AckRetryTick>(e)) {
    onAckRetryTick(fx);
  } else {
    tryDrainQueue(fx);
  }
  // The hand-out's request is kept only while its slot works on it.
  for (auto& [name, s] : slots_) {
    if (s.Status != SlotStatus::busy && s.Work) s.Work.reset();
    if (s.Status != SlotStatus::lost && s.Lost) s.Lost.reset();
  }
  boundOwedAcks(fx);
  // While a change is not on the disk, every event (the ack-retry tick
  // too) saves again and is answered 503 until a save succeeds.
  if (fx.changed || unsaved_) commit(fx);
  return fx;
}

void RoutingCore::owe(Ack a, Effects& fx) {
  a.id = ++lastAck_;
  a.decidedAt = clockNow();
  if (deciding_ != nullptr) nameAck(a, *deciding_);
  owedAcks_.push_back(a);
  fx.acks.push_back(std::move(a));
  touch(fx, false);
}

void RoutingCore::onAckPosted(const AckPosted& e, Effects& fx) {
  const std::size_t before = owedAcks_.size();
  std::erase_if(owedAcks_, [&](const Ack& o) { return std::count(e.ids.begin(), e.ids.end(), o.id) > 0; });
  for (int64_t id : e.ids) ackRetries_.erase(id);
  if (owedAcks_.size() != before) touch(fx, false);
  const Time now = clockNow();
  for (int64_t id : e.failed) {
    const bool owed =
        std::any_of(owedAcks_.begin(), owedAcks_.end(), [&](const Ack& o) { return o.id == id; });
    if (!owed) continue;
    AckRetry& r = ackRetries_[id];
    ++r.failures;
    r.due = Time::fromUnixMilli(now.unixMilli() + ackRetryDelay(r.failures).count());
    r.waiting = true;
  }
}

void RoutingCore::onAckRetryTick(Effects& fx) {
  const int64_t now = clockNow().unixMilli();
  for (const Ack& a : owedAcks_) {
    auto it = ackRetries_.find(a.id);
    if (it == ackRetries_.end() || !it->second.waiting || it->second.due.unixMilli() > now) continue;
    it->second.waiting = false;  // with the poster until it says how it went
    fx.acks.push_back(a);
  }
}

void RoutingCore::boundOwedAcks(Effects& fx) {
  if (owedAcks_.size() <= cfg_.maxOwedAcks) return;
  const std::size_t over = owedAcks_.size() - cfg_.maxOwedAcks;
  for (std::size_t i = 0; i < over; ++i) {
    const Ack& a = owedAcks_[i];
    log(fmt::format(
        "dispatcher: {} acknowledgements owed, more than {}: giving up the oldest, on issue={} repo={}",
        owedAcks_.size() - i, cfg_.maxOwedAcks, a.issue, a.repo));
    ackRetries_.erase(a.id);
  }
  owedAcks_.erase(owedAcks_.begin(), owedAcks_.begin() + static_cast<std::ptrdiff_t>(over));
  fx.droppedAcks += static_cast<int>(over);
  touch(fx, false);
}

void RoutingCore::touch(Effects& fx, bool queueToo) {
  ++version_;
  if (queueToo) ++queueVersion_;
  fx.changed = true;
}

void RoutingCore::commit(Effects& fx) {
  if ((fx.broken = checkInvariants())) {
    fx.answer = {500, "internal error"};
    fx.acks.clear();
    fx.drains = 0;
    return;
  }
  // Decided but not durable: the sender must not take it as done.
  if (save()) fx.answer = Answer::unavailable("state not saved", 5);
}

Error RoutingCore::save() {
  if (ports_.store == nullptr) return {};
  Error err = ports_.store->write(stateDocument());
  // One line when saves begin to fail and one when they work again: the
  // retries in between say nothing new.
  if (err) {
    if (!unsaved_) log("dispatcher: save: " + err.message());
    unsaved_ = true;
  } else if (unsaved_) {
    unsaved_ = false;
    log("dispatcher: save: the state file holds every change again");
  }
  return err;
}

void RoutingCore::clearModel() {
  for (auto& [name, s] : slots_) {
    s.Status = SlotStatus::free;
    s.AssignedIssue = 0;
    s.AssignedRepo.clear();
    s.Work.reset();
    s.Lost.reset();
  }
  queue_.clear();
  ++version_;
  ++queueVersion_;
}

bool RoutingCore::clearIfBroken() {
  Error err = checkInvariants();
  if (!err) return false;
  log("dispatcher: load: " + err.message() + " — starting with every slot free and no queue");
  clearModel();
  return true;
}

Error RoutingCore::checkInvariants() const {
  std::set<WorkKey> taken;
  for (const auto& [name, s] : slots_) {
    if (s.Status != SlotStatus::busy && (s.AssignedIssue != 0 || !s.AssignedRepo.empty()))
      return makeError(fmt::format("slot {} is {} but holds issue={} repo={}", name, slotStatusName(s.Status),
                                   s.AssignedIssue, s.AssignedRepo));
    if (s.Status == SlotStatus::busy && !taken.insert({s.AssignedRepo, s.AssignedIssue}).second)
      return makeError(
          fmt::format("issue={} repo={} assigned to two slots", s.AssignedIssue, s.AssignedRepo));
  }
  std::set<WorkKey> queued;
  for (const queuedWork& w : queue_) {
    if (!queued.insert(w.key()).second)
      return makeError(fmt::format("issue={} repo={} queued twice", w.Evt.Issue, w.Evt.Repo));
    if (taken.count(w.key()))
      return makeError(fmt::format("issue={} repo={} both assigned and queued", w.Evt.Issue, w.Evt.Repo));
  }
  return {};
}

Delivery RoutingCore::handOut(slotState& s, const std::string& intent, const wakeupEvent& evt, Effects& fx,
                              const char* failPrefix) {
  // Saved before it is sent: a crash between the delivery and the save
  // would otherwise leave a slot that has the work marked free, and the
  // work queued for another slot. The saved record keeps the queued copy
  // too: load drops it when the slot still answers, and keeps it when the
  // slot is gone, so a crash here loses nothing either way.
  const slotState before = s;
  const int64_t lastBefore = lastAssignment_;
  const WorkKey key{evt.Repo, evt.Issue};
  giveWork(s, key, clockNow(), nextAssignment(), evt.Request);
  lastAssignment_ = s.Assignment;
  s.Work = queuedWork{evt, intent};
  // The pick-up comment is owed from the same save on: a crash after the
  // delivery and before the comment posts it at the next start.
  const bool owes = !evt.Repo.empty();
  if (owes) {
    owedAcks_.push_back({s.Config.Name, evt.Repo, evt.Issue, pickUpText(s.Config.Name, intent), failPrefix, false,
                         ++lastAck_, clockNow()});
    nameAck(owedAcks_.back(), evt);
  }
  touch(fx, false);
  if (ports_.store != nullptr) {
    if (Error err = ports_.store->write(stateDocument())) {
      s = before;
      lastAssignment_ = lastBefore;
      if (owes) owedAcks_.pop_back();
      return Delivery::refusedWith(wrapError("saving the hand-out: ", err));
    }
  }
  Delivery d = ports_.gateway->deliver(s.Config, dispatchMsg(intent, s.Config.Name, evt, s.Assignment));
  if (d.handedOut()) {
    unqueue(key);  // handed out: a queued request for the same work is this one's past
    if (owes) fx.acks.push_back(owedAcks_.back());
  } else {
    s = before;  // the number stays used: numbers only grow
    if (owes) owedAcks_.pop_back();
  }
  ++version_;
  return d;
}

void RoutingCore::giveWork(slotState& s, const WorkKey& work, Time at, int64_t assignment, std::string request) {
  s.Status = SlotStatus::busy;
  s.AssignedRepo = work.repo;
  s.AssignedIssue = work.issue;
  s.AssignedAt = at;
  s.Assignment = assignment;
  s.Request = std::move(request);
}

void RoutingCore::resendWork(const slotState& s) {
  // Only a message the listener can tell again (by its request and
  // assignment): one it passed on whole would reach the agent twice, and
  // the agent may have been told to stop since.
  if (!s.Work || s.Assignment == 0 || s.Work->Evt.Request.empty()) return;
  Delivery d = ports_.gateway->deliver(s.Config, dispatchMsg(s.Work->Intent, s.Config.Name, s.Work->Evt, s.Assignment));
  if (!d.handedOut()) {
    log(fmt::format("dispatcher: load: sending slot {} its work again failed: {}", s.Config.Name, d.error.message()));
    return;
  }
  log(fmt::format("dispatcher: load: sent slot {} its work again (issue={} repo={} assignment {})", s.Config.Name,
                  s.AssignedIssue, s.AssignedRepo, s.Assignment));
}

bool RoutingCore::unqueue(const WorkKey& k) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->key() == k) {
      queue_.erase(it);
      ++queueVersion_;
      return true;
    }
  }
  return false;
}

std::string RoutingCore::dispatchMsg(const std::string& intent, const std::string& slotName,
                                     const wakeupEvent& evt, int64_t assignment) const {
  const SlotConfig* c = config(slotName);
  return encodeDispatchMessage(cfg_.selfURL, intent, c ? c->Token : std::string(), cfg_.matrixBotToken, evt,
                               assignment);
}

int64_t RoutingCore::nextAssignment() const {
  return std::max(lastAssignment_ + 1, clockNow().unixMilli());
}

std::string RoutingCore::staleAssignment(const slotState& s, int64_t assignment) const {
  if (assignment == 0) return {};
  if (s.Status == SlotStatus::busy && (s.Assignment == assignment || s.Assignment == 0)) return {};
  return fmt::format("assignment {} is not the slot's current one", assignment);
}

Decision RoutingCore::decision(DecisionOutcome o, const wakeupEvent& evt, std::string intent, std::string slot,
                               std::string reason) const {
  Decision d;
  d.at = clockNow();
  d.repo = evt.Repo;
  d.issue = evt.Issue;
  d.sender = evt.User;
  d.intent = std::move(intent);
  d.outcome = o;
  d.slot = std::move(slot);
  d.reason = std::move(reason);
  d.requestId = evt.Request;
  // The hand-out this decision is about, as the slot holds it now.
  if (auto it = slots_.find(d.slot); it != slots_.end()) d.assignment = it->second.Assignment;
  return d;
}

}  // namespace fenno
