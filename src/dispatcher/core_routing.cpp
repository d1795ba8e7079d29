// The routing decisions: requests, stops, reports from agents and drains.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "dispatcher/core.h"
#include "dispatcher/messages.h"
#include "matrix/access.h"

namespace fenno {
namespace core_routing_impl {

constexpr const char* queuedText =
    "All slots are currently busy — your request has been queued and will be picked up when one becomes "
    "available.";
// How long a sender should wait before asking again when a slot it must use
// did not take the message.
constexpr int retrySlotSeconds = 5;

}  // namespace core_routing_impl

using namespace core_routing_impl;  // NOLINT(google-build-using-namespace): this file's own helpers

namespace {


constexpr std::size_t keepHandled = 5000;
constexpr std::size_t keepPrints = 1000;

void keepLast(std::deque<std::string>& d, std::string v, std::size_t n) {
  d.push_back(std::move(v));
  while (d.size() > n) d.pop_front();
}

bool takeOne(std::deque<std::string>& d, const std::string& v) {
  auto it = std::find(d.begin(), d.end(), v);
  if (it == d.end()) return false;
  d.erase(it);
  return true;
}

}  // namespace

// A request not taken after all (a slot it must use refused it, the answer
// is a 503) is not handled: the marks it got this event go again, so that
// its sender, the resumed chat loop or the next sweep brings it again. Each
// mark is the newest entry of its list.
class RoutingCore::Marks {
 public:
  explicit Marks(const Answer& answer) : answer_(answer) {}
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;
  ~Marks() {
    if (answer_.status < 500) return;
    for (std::deque<std::string>* l : lists_)
      if (l != nullptr && !l->empty()) l->pop_back();
  }
  void add(std::deque<std::string>& list) {
    for (auto& l : lists_) {
      if (l != nullptr) continue;
      l = &list;
      return;
    }
  }

 private:
  const Answer& answer_;
  std::array<std::deque<std::string>*, 2> lists_{};  // a request's id and its print at most
};

void RoutingCore::restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters,
                                  std::set<std::string> matrixUsers) {
  cfg_.commenters = std::move(commenters);
  cfg_.matrixUsers = std::move(matrixUsers);
}

void RoutingCore::onRequest(const wakeupEvent& evt, Effects& fx, const std::string& lateAfter, bool answered,
                            bool edited) {
  if (evt.Event == "issue_comment") {
    onIssueComment(evt, fx, lateAfter, answered, edited);
  } else if (evt.Event == "matrix_message") {
    onMatrixMessage(evt, fx);
  } else if (evt.Event == "pull_request_closed") {
    log(fmt::format("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.Issue, evt.Status,
                    evt.Repo));
    stopSlotForIssue({evt.Repo, evt.Issue}, evt, fx);
  } else if (evt.Event == "action_run") {
    log(fmt::format("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.Repo,
                    evt.Branch, evt.Status));
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "action_run"));
  } else {
    log("dispatcher: ignoring event type " + quote(evt.Event));
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "event type " + quote(evt.Event)));
  }
}

void RoutingCore::onIssueComment(const wakeupEvent& evt, Effects& fx, const std::string& lateAfter, bool answered,
                                 bool edited) {
  if (isOwnAcknowledgement(evt.Comment)) {
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "own acknowledgement"));
    return;
  }
  ClaudeCommand cmd = parseClaudeCommand(evt.Comment);
  if (!cmd.found) {
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "no /claude"));
    return;
  }
  if (answered) {
    if (!cmd.stop) keepRestoredIntent(evt, cmd.intent.empty() ? defaultIntent : cmd.intent, fx);
    // Its record, if one without the comment's id ran it, is accounted for
    // now; else its print would stand for the next identical comment.
    if (!evt.Request.empty() && !handled(evt.Request)) {
      const std::string print = printOf(evt);
      if (takeOne(recordPrints_, print)) {
        markHandled(evt.Request);
        touch(fx, false);
        fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "answered on Forgejo"));
      } else if (std::find(sweptPrints_.begin(), sweptPrints_.end(), print) == sweptPrints_.end()) {
        // No record of ours ran it: a late repeat of its record, which does
        // not name the comment, is left to the sweeps like one of a comment
        // they ran, not run as a new request.
        keepLast(sweptPrints_, print, keepPrints);
        touch(fx, false);
      }
    }
    return;
  }
  if (!cmd.stop && !edited && adoptRestored(evt, cmd.intent.empty() ? defaultIntent : cmd.intent, fx)) return;
  Marks marks(fx.answer);
  if (!firstTime(evt, fx, marks)) return;
  if (edited) {
    // Its author is not who wrote this text: an edit by anyone who may
    // edit comments would run under the author's name.
    log(fmt::format("dispatcher: request on issue={} repo={} was edited after it was posted; not run", evt.Issue,
                    evt.Repo));
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, cmd.intent, {}, "edited after it was posted"));
    owe({"", evt.Repo, evt.Issue,
         "This request was edited after it was posted, so it was not run. If it is still wanted, please post "
         "it again as a new comment.",
         "dispatcher: post edited-request comment failed: "},
        fx);
    return;
  }
  if (!lateAfter.empty()) {
    log(fmt::format("dispatcher: request on issue={} repo={} seen late (posted more than {} ago); not run",
                    evt.Issue, evt.Repo, lateAfter));
    fx.decisions.push_back(
        decision(DecisionOutcome::late, evt, cmd.intent, {}, "older than the catch-up window"));
    owe({"", evt.Repo, evt.Issue,
         fmt::format("This request was seen late, more than {} after it was posted (the dispatcher "
                     "could not see it until now), so it was not started. If it is still wanted, "
                     "please post it again.",
                     lateAfter),
         "dispatcher: post seen-late comment failed: "},
        fx);
    return;
  }
  if (!commenterAllowed(evt, cmd.stop, fx)) return;
  if (cmd.stop) {
    // The comment says work stops: a request still waiting in the queue
    // for this issue must not start later either.
    if (unqueue({evt.Repo, evt.Issue})) {
      touch(fx, true);
      log(fmt::format("dispatcher: stop: removed the queued request for issue={} repo={}", evt.Issue, evt.Repo));
    }
    stopSlotForIssue({evt.Repo, evt.Issue}, evt, fx);
    owe({"", evt.Repo, evt.Issue, "Stopping work on this issue.",
         "dispatcher: post stop-ack comment failed: "},
        fx);
    return;
  }
  dispatchIssue(cmd.intent.empty() ? defaultIntent : cmd.intent, evt, fx);
}

void RoutingCore::onMatrixMessage(const wakeupEvent& evt, Effects& fx) {
  // A message the resumed loop hands on again (its position was not saved
  // before a crash) runs once, by its event id.
  Marks marks(fx.answer);
  if (!evt.Request.empty()) {
    if (handled(evt.Request)) {
      fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "handled before"));
      return;
    }
    markHandled(evt.Request);
    marks.add(handled_);
    touch(fx, false);
  }
  if (!chatSenderAllowed(evt, fx)) return;
  std::string intent = trimSpace(evt.Comment);
  if (intent.empty()) intent = defaultIntent;
  log(fmt::format("dispatcher: matrix_message room={} user={} intent={}", evt.MatrixRoomID, evt.User,
                  quote(intent)));
  dispatchIssue(intent, evt, fx);
}

bool RoutingCore::firstTime(const wakeupEvent& evt, Effects& fx, Marks& marks) {
  const std::string print = printOf(evt);
  if (evt.Request.empty()) {
    // A record that does not name its comment is known only by what it
    // says. A sweep that ran an identical comment may have run this one:
    // the record is left to the sweeps, which run by id whatever no record
    // ran (a later identical comment waits for the next sweep, it is not
    // lost). The swept print stays: the record of each identical comment
    // it stands for is dropped, not just the first.
    if (std::find(sweptPrints_.begin(), sweptPrints_.end(), print) != sweptPrints_.end()) {
      fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "handled from the sweep"));
      return false;
    }
    // The same holds for a record like one already run from its record (a
    // relay's repeat, or an identical comment): the sweep tells them apart.
    if (std::find(recordPrints_.begin(), recordPrints_.end(), print) != recordPrints_.end()) {
      fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "left to the sweep"));
      return false;
    }
    keepLast(recordPrints_, print, keepPrints);
    marks.add(recordPrints_);
    touch(fx, false);
    return true;
  }
  if (handled(evt.Request)) {
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "handled before"));
    return false;
  }
  markHandled(evt.Request);
  touch(fx, false);
  const bool printKnown = std::find(sweptPrints_.begin(), sweptPrints_.end(), print) != sweptPrints_.end();
  if (!printKnown) keepLast(sweptPrints_, print, keepPrints);
  // A record without the comment's id ran one comment that says this.
  if (takeOne(recordPrints_, print)) {
    fx.decisions.push_back(decision(DecisionOutcome::ignored, evt, {}, {}, "handled from its record"));
    return false;
  }
  marks.add(handled_);
  if (!printKnown) marks.add(sweptPrints_);
  return true;
}

void RoutingCore::markHandled(const std::string& request) { keepLast(handled_, request, keepHandled); }

bool RoutingCore::commenterAllowed(const wakeupEvent& evt, bool stop, Effects& fx) {
  if (!cfg_.commenters) return true;
  CommenterAuthorizer::Decision d = cfg_.commenters->check(evt.Repo, evt.User);
  if (d.allowed) return true;
  log(fmt::format("dispatcher: refused /claude {} from {} on issue={} repo={}: {}", stop ? "stop" : "request",
                  quote(evt.User), evt.Issue, evt.Repo, d.reason));
  fx.decisions.push_back(decision(DecisionOutcome::refused, evt, {}, {}, "sender not allowed"));
  return false;
}

bool RoutingCore::chatSenderAllowed(const wakeupEvent& evt, Effects& fx) {
  if (matrixUserAllowed(cfg_.matrixUsers, evt.User)) return true;
  log(fmt::format("dispatcher: refused matrix_message from {} room={}: not an allowed user", quote(evt.User),
                  evt.MatrixRoomID));
  fx.decisions.push_back(decision(DecisionOutcome::refused, evt, {}, {}, "sender not allowed"));
  return false;
}

void RoutingCore::dispatchIssue(const std::string& intent, const wakeupEvent& evt, Effects& fx) {
  const WorkKey key{evt.Repo, evt.Issue};
  const bool hasRepo = !evt.Repo.empty();
  // A slot that must take this request did not: nothing changed, and the
  // sender hears so rather than a 200 for work nobody has.
  auto refusedBySlot = [&](const std::string& slot, const std::string& reason) {
    fx.answer = Answer::unavailable(reason, retrySlotSeconds);
    fx.decisions.push_back(decision(DecisionOutcome::refused, evt, intent, slot, reason));
  };

  // 1. The slot already busy with this very issue.
  for (const std::string& name : order_) {
    slotState& s = slots_.at(name);
    if (!s.busyWith(key)) continue;
    Delivery d = ports_.gateway->deliver(s.Config, dispatchMsg(intent, name, evt, s.Assignment));
    if (!d.handedOut() && d.status == 410) {
      // Its listener ended that assignment, by a stop or a done this core
      // lost in a crash: the slot is free, and the request is new work.
      wakeupEvent was;
      was.Repo = s.AssignedRepo;
      was.Issue = s.AssignedIssue;
      log(fmt::format("dispatcher: slot {} says assignment {} is over — marked free", name, s.Assignment));
      s.Status = SlotStatus::free;
      s.AssignedAt = Time{};
      forgetWork(s);
      touch(fx, false);
      fx.decisions.push_back(decision(DecisionOutcome::freed, was, {}, name, "assignment over at its listener"));
      break;
    }
    if (!d.handedOut()) {
      log(fmt::format("dispatcher: sticky slot {} unreachable: {}", name, d.error.message()));
      refusedBySlot(name, "slot unreachable");
      return;
    }
    noteUnknown(name, d);
    // Should the slot be lost, its work goes back to the queue as the
    // latest request on the issue, as a queued request's intent is replaced
    // by the next one: the follow-up is not lost with the slot.
    s.Work = queuedWork{evt, intent};
    touch(fx, false);
    log(fmt::format("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.Issue,
                    evt.Repo, name));
    fx.decisions.push_back(decision(DecisionOutcome::followUp, evt, intent, name));
    if (hasRepo)
      owe({name, evt.Repo, evt.Issue, fmt::format("**{}** received your follow-up: {}", name, intent),
           "dispatcher: post follow-up ack comment failed: "},
          fx);
    return;
  }

  // 2. The free slot that opened this pull request; no other is tried.
  if (evt.Issue != 0) {
    for (const std::string& name : order_) {
      slotState& s = slots_.at(name);
      if (s.Status != SlotStatus::free || s.OpenedPR != evt.Issue) continue;
      switch (checkAndHandOut(s, intent, evt, fx, "dispatcher: post PR-owner ack comment failed: ",
                              "PR-owner slot")) {
        case HandOut::wrongIdentity:
          refusedBySlot(name, "pull-request owner slot failed its identity check");
          return;
        case HandOut::notTaken:
          refusedBySlot(name, "slot unreachable");
          return;
        case HandOut::taken:
          break;
      }
      s.OpenedPR = 0;
      touch(fx, false);
      log(fmt::format("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.Issue,
                      evt.Repo, name));
      fx.decisions.push_back(decision(DecisionOutcome::assigned, evt, intent, name));
      return;
    }
  }

  // 3. Any free slot that answers with the right identity.
  for (const std::string& name : order_) {
    slotState& s = slots_.at(name);
    if (s.Status != SlotStatus::free) continue;
    if (checkAndHandOut(s, intent, evt, fx, "dispatcher: post ack comment failed: ", "slot") != HandOut::taken)
      continue;
    log(fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.Issue, evt.Repo, name));
    fx.decisions.push_back(decision(DecisionOutcome::assigned, evt, intent, name));
    return;
  }

  // 4. The queue: the waiting entry for the issue takes the new intent.
  for (queuedWork& w : queue_) {
    if (w.key() != key) continue;
    w.Evt = evt;
    w.Intent = intent;
    touch(fx, true);
    log(fmt::format("dispatcher: updated queued intent for issue={} repo={}", evt.Issue, evt.Repo));
    fx.decisions.push_back(decision(DecisionOutcome::queueUpdated, evt, intent));
    if (hasRepo)
      owe({"", evt.Repo, evt.Issue,
           fmt::format("Your request is already queued — updated the intent to: {}", intent),
           "dispatcher: post queue-update-ack comment failed: ", true},
          fx);
    return;
  }
  if (queue_.size() >= cfg_.maxQueue) {
    log(fmt::format("dispatcher: queue full (len={}); refused issue={} repo={}", queue_.size(), evt.Issue,
                    evt.Repo));
    fx.decisions.push_back(decision(DecisionOutcome::refused, evt, intent, {}, "queue full"));
    if (hasRepo)
      owe({"", evt.Repo, evt.Issue,
           fmt::format("All slots are busy and the queue is full ({} requests waiting) — this "
                       "request was not queued. Please ask again later.",
                       cfg_.maxQueue),
           "dispatcher: post queue-full-ack comment failed: "},
          fx);
    return;
  }
  queue_.push_back(queuedWork{evt, intent});
  touch(fx, true);
  log(fmt::format("dispatcher: queued issue={} repo={} (queue len={})", evt.Issue, evt.Repo, queue_.size()));
  fx.decisions.push_back(decision(DecisionOutcome::queued, evt, intent));
  if (hasRepo)
    owe({"", evt.Repo, evt.Issue, queuedText, "dispatcher: post queued-ack comment failed: ", true}, fx);
}

RoutingCore::HandOut RoutingCore::checkAndHandOut(slotState& s, const std::string& intent, const wakeupEvent& evt,
                                                  Effects& fx, const char* failPrefix, std::string_view who) {
  const std::string& name = s.Config.Name;
  if (Error err = ports_.gateway->verifyIdentity(s.Config)) {
    log(fmt::format("dispatcher: {} {} identity check failed: {}", who, name, err.message()));
    return HandOut::wrongIdentity;
  }
  Delivery d = handOut(s, intent, evt, fx, failPrefix);
  if (!d.handedOut()) {
    log(fmt::format("dispatcher: {} {} unreachable: {}", who, name, d.error.message()));
    return HandOut::notTaken;
  }
  noteUnknown(name, d);
  return HandOut::taken;
}

void RoutingCore::noteUnknown(const std::string& slot, const Delivery& d) const {
  if (d.outcome == Delivery::Outcome::unknown)
    log(fmt::format("dispatcher: slot {} may have received the request ({}) — counted as handed out", slot,
                    d.error.message()));
}

void RoutingCore::stopSlotForIssue(const WorkKey& key, const wakeupEvent& evt, Effects& fx) {
  for (const std::string& name : order_) {
    slotState& s = slots_.at(name);
    if (!s.busyWith(key)) continue;
    // Freed whether or not the stop arrived: the agent was told or is gone.
    (void)sendStop(s, key, evt.Request, s.Assignment);
    s.Status = SlotStatus::free;
    s.OpenedPR = 0;
    forgetWork(s);
    touch(fx, false);
    log(fmt::format("dispatcher: slot {} marked free after stop", name));
    fx.decisions.push_back(decision(DecisionOutcome::stopped, evt, {}, name));
    fx.drains = 1;
    return;
  }
  log(fmt::format("dispatcher: no busy slot found for stop: repo={} issue={}", key.repo, key.issue));
  fx.decisions.push_back(decision(DecisionOutcome::stopped, evt, {}, {}, "no busy slot"));
}

void RoutingCore::tryDrainQueue(Effects& fx) {
  if (queue_.empty()) return;
  // The item leaves the queue only once a slot has it: a failure leaves
  // both as they were, with nothing to put back. A free slot that fails
  // its check or the delivery is passed over for the next free one: a dead
  // slot first in the order would otherwise hold the queue for good while
  // others are free.
  const queuedWork item = queue_.front();
  for (const std::string& name : order_) {
    slotState& slot = slots_.at(name);
    if (slot.Status != SlotStatus::free) continue;
    if (checkAndHandOut(slot, item.Intent, item.Evt, fx, "dispatcher: post queue-drain ack failed: ",
                        "queue drain: slot") != HandOut::taken)
      continue;
    log(fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.Evt.Issue,
                    item.Evt.Repo, name));
    fx.decisions.push_back(decision(DecisionOutcome::drained, item.Evt, item.Intent, name));
    return;
  }
}

void RoutingCore::onSlotFreed(const SlotFreed& e, Effects& fx) {
  auto it = slots_.find(e.slot);
  if (it == slots_.end()) {
    fx.answer = {404, "unknown slot"};
    return;
  }
  slotState& s = it->second;
  // Its work went back to the queue; the slot is free once it answers.
  if (s.Status == SlotStatus::lost) {
    log(fmt::format("dispatcher: slot {}: ignored a free: the slot is lost", e.slot));
    fx.answer = {409, "the slot is lost: its work went back to the queue"};
    return;
  }
  // A done for the hand-out just freed (a retry whose answer was lost) is
  // no error; one for any other changes nothing.
  if (e.assignment != 0 && s.Status == SlotStatus::free && e.assignment == s.LastFreed) return;
  if (std::string why = staleAssignment(s, e.assignment); !why.empty()) {
    log(fmt::format("dispatcher: slot {}: ignored a free: {}", e.slot, why));
    fx.answer = {409, why};
    return;
  }
  wakeupEvent was;
  was.Repo = s.AssignedRepo;
  was.Issue = s.AssignedIssue;
  // The recorded pull request stays: later comments on it find this slot.
  s.Status = SlotStatus::free;
  s.AssignedAt = Time{};
  forgetWork(s);
  touch(fx, false);
  log(fmt::format("dispatcher: slot {} marked free", e.slot));
  fx.decisions.push_back(decision(DecisionOutcome::freed, was, {}, e.slot, "agent done"));
  fx.drains = 1;
}

void RoutingCore::onPROpened(const PROpened& e, Effects& fx) {
  auto it = slots_.find(e.slot);
  if (it == slots_.end()) {
    fx.answer = {404, "unknown slot"};
    return;
  }
  const slotState& s = it->second;
  const bool justFreed = e.assignment != 0 && s.Status == SlotStatus::free && e.assignment == s.LastFreed;
  if (std::string why = staleAssignment(s, e.assignment); !why.empty() && !justFreed) {
    log(fmt::format("dispatcher: slot {}: ignored an opened PR #{}: {}", e.slot, e.pr, why));
    fx.answer = {409, why};
    return;
  }
  it->second.OpenedPR = e.pr;
  touch(fx, false);
  log(fmt::format("dispatcher: slot {} recorded opened PR #{}", e.slot, e.pr));
  wakeupEvent on;
  on.Repo = it->second.AssignedRepo;
  on.Issue = e.pr;
  fx.decisions.push_back(decision(DecisionOutcome::openedPR, on, {}, e.slot));
}

}  // namespace fenno
