/*
 * Collects what a dispatcher does and serves it as a status page and as metrics. Decisions arrive
 * through onDecision, which feeds the counters, the page's history and the optional log; calls to
 * slots pass through CountingGateway, which records their results. Gauges and the page are worked
 * out on request from the dispatcher's snapshot, joined with two maps under mu_: the slots' last
 * contacts and the queue's arrival times. The object must be owned by a shared_ptr, as open
 * arranges, because watchGateway and routes hand out pointers to it.
 */
#include "dispatcher/watch.h"

#include <set>

namespace fenno {

namespace {

// The page's history and the log's tail it starts from.
constexpr std::size_t pageDecisions = 50;

// Upper bounds in seconds, ascending, matching the unit onDecision passes to observe: a decision
// that took 30 ms falls under the 0.05 bound.
const std::vector<double> decisionBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The label values declared for fenno_decisions_total. They come from decisionOutcomeName, which
// onDecision also uses, so the two spellings cannot drift apart; a new outcome has to be added to
// this list by hand.
std::vector<std::string> outcomeNames() {
  std::vector<std::string> out;
  for (DecisionOutcome o :
       {DecisionOutcome::assigned, DecisionOutcome::followUp, DecisionOutcome::queued,
        DecisionOutcome::queueUpdated, DecisionOutcome::refused, DecisionOutcome::stopped, DecisionOutcome::late,
        DecisionOutcome::freed, DecisionOutcome::openedPR, DecisionOutcome::drained, DecisionOutcome::ignored})
    out.push_back(decisionOutcomeName(o));
  return out;
}

}  // namespace

// A pass-through to the inner gateway: the real call is made first and its result returned
// unchanged, with the counting in between. The watch is held weakly, so the gateway does not keep
// it alive, and calls still go through once it is gone.
class DispatcherWatch::CountingGateway : public SlotGateway {
 public:
  CountingGateway(std::shared_ptr<SlotGateway> inner, std::weak_ptr<DispatcherWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  Error verifyIdentity(const SlotConfig& slot) override {
    Error err = inner_->verifyIdentity(slot);
    if (auto w = watch_.lock()) {
      w->identity_.inc(err ? "failed" : "ok");
      w->contact(slot.Name, !err);
    }
    return err;
  }
  // Asked once, at a start without state: a contact, not one of the
  // identity checks that come before hand-outs.
  Result<SlotReport> currentWork(const SlotConfig& slot) override {
    auto work = inner_->currentWork(slot);
    if (auto w = watch_.lock()) w->contact(slot.Name, work.ok());
    return work;
  }
  Delivery deliver(const SlotConfig& slot, const std::string& message) override {
    Delivery d = inner_->deliver(slot, message);
    if (auto w = watch_.lock()) {
      // Indexed by the numeric value of Delivery::Outcome, so the order here must follow the enum,
      // and the words must match the label values declared for deliveries_.
      static const char* const names[] = {"delivered", "refused", "unknown"};
      w->deliveries_.inc(names[static_cast<int>(d.outcome)]);
      // An unknown delivery counts as a failed contact just as a refused one does.
      w->contact(slot.Name, d.outcome == Delivery::Outcome::delivered);
    }
    return d;
  }

 private:
  const std::shared_ptr<SlotGateway> inner_;
  const std::weak_ptr<DispatcherWatch> watch_;
};

// A log that cannot be opened fails the whole start. Without a log path, log stays null and seed
// empty, so the history begins blank.
Result<std::shared_ptr<DispatcherWatch>> DispatcherWatch::open(Options opts) {
  std::unique_ptr<DecisionLog> log;
  std::vector<Decision> seed;
  if (!opts.decisionLog.empty()) {
    auto opened = DecisionLog::open(opts.decisionLog);
    if (!opened.ok()) return opened.error();
    log = std::move(*opened);
    seed = readDecisionLogTail(opts.decisionLog, pageDecisions);
  }
  // The default has to be filled in before the move below, since opts_ is const and the gauges
  // call the clock unchecked.
  if (!opts.clock) opts.clock = &Time::now;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<DispatcherWatch>(new DispatcherWatch(std::move(opts), std::move(log), std::move(seed)));
}

// The counter references are bound to objects inside metrics_, so metrics_ must stay declared
// before them in the class: members are initialised in declaration order. The gauge callbacks
// capture this and are kept by metrics_, a member of the same object.
DispatcherWatch::DispatcherWatch(Options opts, std::unique_ptr<DecisionLog> log, std::vector<Decision> seed)
    : opts_(std::move(opts)),
      log_(std::move(log)),
      history_(pageDecisions, std::move(seed)),
      requests_(metrics_.counter("fenno_decisions_total",
                                 "Routing decisions by outcome (a request assigned, followed up, queued, its queued "
                                 "intent updated, refused, stopped or caught up late; a slot freed, its pull "
                                 "request recorded, a queued request drained; events ignored)",
                                 "outcome", outcomeNames())),
      deliveries_(metrics_.counter("fenno_deliveries_total",
                                   "Messages to the slots' listeners by result (unknown: the call broke off after "
                                   "the request may have arrived)",
                                   "result", {"delivered", "refused", "unknown"})),
      identity_(metrics_.counter("fenno_identity_checks_total", "Identity checks of the slots' listeners by result",
                                 "result", {"ok", "failed"})),
      acks_(metrics_.counter("fenno_acknowledgements_total",
                             "Acknowledgement comments on Forgejo by result (failed: posted again later; refused: "
                             "Forgejo will never take it; dropped: given up, too many owed)",
                             "result", {"posted", "failed", "refused", "dropped"})),
      renewals_(metrics_.counter("fenno_relay_registration_renewals_total",
                                 "Renewals of the relay registration by result", "result", {"ok", "failed"})),
      sweeps_(metrics_.counter("fenno_sweeps_total", "Reads of Forgejo's comments (sweeps) by result", "result",
                               {"ok", "failed"})),
      decisionTime_(metrics_.histogram("fenno_decision_duration_seconds",
                                       "Time from a request's arrival to its decision", decisionBuckets)) {
  metrics_.gauge("fenno_queue_length", "Requests waiting for a free slot", "", [this] {
    auto d = dispatcher_.lock();
    // With no dispatcher to read, the gauge reports 0 rather than leaving the sample out.
    const double n = d ? static_cast<double>(d->snapshot()->queue->size()) : 0;
    return Metrics::GaugeSamples{{"", n}};
  });
  metrics_.gauge("fenno_queue_oldest_age_seconds", "How long the oldest queued request has waited (0: none)", "",
                 [this] {
                   auto d = dispatcher_.lock();
                   if (!d) return Metrics::GaugeSamples{{"", 0}};
                   auto snap = d->snapshot();
                   if (snap->queue->empty()) return Metrics::GaugeSamples{{"", 0}};
                   // The front of the queue is taken as the oldest. queueTimes returns a time for
                   // each key it is given, so at() finds this one.
                   const Time since = queueTimes(*snap->queue).at(snap->queue->front().key());
                   // Whole seconds: arrival at 1000 and a clock at 1090 give 90. If the clock was
                   // set back to 990 the age would be -10, which is reported as 0.
                   const double age = static_cast<double>(opts_.clock().unixSec - since.unixSec);
                   return Metrics::GaugeSamples{{"", age < 0 ? 0 : age}};
                 });
  metrics_.gauge("fenno_slots", "Configured slots by state", "state", [this] {
    // A status that is neither busy nor lost is counted as free. The three samples are sent even
    // when they are zero, so no series disappears between scrapes.
    double busy = 0, free = 0, lost = 0;
    if (auto d = dispatcher_.lock()) {
      // Held: a range-for would free a temporary snapshot before the loop.
      const auto snap = d->snapshot();
      for (const slotState& s : snap->slots) {
        (s.Status == SlotStatus::busy ? busy : s.Status == SlotStatus::lost ? lost : free) += 1;
      }
    }
    return Metrics::GaugeSamples{{"busy", busy}, {"free", free}, {"lost", lost}};
  });
  // Differs from the lost state of fenno_slots, which is the dispatcher's own verdict. A slot not
  // called yet has no entry and is not counted: with a answered, b failed and c never called, the
  // value is 1.
  metrics_.gauge("fenno_slots_lost", "Slots whose listener failed the last call made to it", "", [this] {
    MutexLock lock(mu_);
    double n = 0;
    for (const auto& [slot, ok] : lastContactOK_) n += ok ? 0 : 1;
    return Metrics::GaugeSamples{{"", n}};
  });
  metrics_.gauge("fenno_intake_backlog", "Requests from outside waiting for their decision", "", [this] {
    auto d = dispatcher_.lock();
    return Metrics::GaugeSamples{{"", d ? static_cast<double>(d->backlog()) : 0}};
  });
}

// weak_from_this yields an empty pointer if no shared_ptr owns this object, and the gateway would
// then forward calls without counting them.
std::shared_ptr<SlotGateway> DispatcherWatch::watchGateway(std::shared_ptr<SlotGateway> inner) {
  return std::make_shared<CountingGateway>(std::move(inner), weak_from_this());
}

// Overwrites the previous entry, so one successful call clears an earlier failure.
void DispatcherWatch::contact(const std::string& slot, bool ok) {
  MutexLock lock(mu_);
  lastContactOK_[slot] = ok;
}

void DispatcherWatch::onDecision(const Decision& d) {
  requests_.inc(decisionOutcomeName(d.outcome));
  decisionTime_.observe(std::chrono::duration<double>(d.duration).count());
  // The snapshot is published before the decision is told: its queue is
  // the one after it.
  auto dispatcher = dispatcher_.lock();
  // Fetched before mu_ is taken, so the lock is not held across a call to the dispatcher. Without
  // a dispatcher snap is null and the clean-up below is skipped.
  auto snap = dispatcher ? dispatcher->snapshot() : nullptr;
  {
    MutexLock lock(mu_);
    // Plain assignment, so work queued again gets its new arrival time. A queueUpdated decision
    // does not come here: changing the intent leaves the waiting time as it was.
    if (d.outcome == DecisionOutcome::queued) queuedAt_[WorkKey{d.repo, d.issue}] = d.at;
    // What left the queue goes now, not at the next read: unread, the
    // times would grow with every issue ever queued, and work that comes
    // back to the queue later would show the old time.
    if (snap && queuedAt_.size() > snap->queue->size()) forgetUnqueued(*snap->queue);
  }
  // Outside the block above, because the history and the log take locks of their own and a file
  // write should not hold up readers of mu_.
  history_.onDecision(d);
  if (log_) log_->onDecision(d);
}

// Const for its callers, yet it updates the mutable queuedAt_: missing keys are added and stale
// ones dropped in the same locked pass.
std::map<WorkKey, Time> DispatcherWatch::queueTimes(const std::deque<queuedWork>& queue) const {
  MutexLock lock(mu_);
  std::map<WorkKey, Time> out;
  const Time now = opts_.clock();
  for (const queuedWork& w : queue) {
    // emplace leaves an existing entry alone, so a known arrival time survives. Work not seen
    // before is stamped now, and later reads keep that stamp.
    auto it = queuedAt_.emplace(w.key(), now).first;
    out[w.key()] = it->second;
  }
  forgetUnqueued(queue);
  return out;
}

void DispatcherWatch::forgetUnqueued(const std::deque<queuedWork>& queue) const {
  std::set<WorkKey> waiting;
  for (const queuedWork& w : queue) waiting.insert(w.key());
  for (auto it = queuedAt_.begin(); it != queuedAt_.end();) {
    // erase returns the iterator after the removed entry; advancing the erased one would be
    // undefined.
    it = waiting.count(it->first) ? std::next(it) : queuedAt_.erase(it);
  }
}

// Joins the slots and queue of a single snapshot, so the two lists on the page agree with each
// other.
StatusView DispatcherWatch::view() const {
  StatusView v;
  v.repo = opts_.repo;
  v.forgejoURL = opts_.forgejoURL;
  v.now = opts_.clock();
  v.decisions = history_.recent();
  auto d = dispatcher_.lock();
  if (!d) return v;
  auto snap = d->snapshot();
  std::map<std::string, bool> contacts;
  {
    MutexLock lock(mu_);
    // Copied so that mu_ is released before the loop. It must be free again by the time queueTimes
    // is called, which locks it itself.
    contacts = lastContactOK_;
  }
  for (const slotState& s : snap->slots) {
    PageSlot p;
    p.name = s.Config.Name;
    p.busy = s.Status == SlotStatus::busy;
    auto c = contacts.find(p.name);
    // Lost on either ground: the dispatcher's status or a failed last call. The marked field below
    // keeps the first apart, so a slot can be lost without being marked.
    p.lost = s.Status == SlotStatus::lost || (c != contacts.end() && !c->second);
    p.repo = s.AssignedRepo;
    p.issue = s.AssignedIssue;
    p.assignment = s.Assignment;
    p.since = s.AssignedAt;
    p.marked = s.Status == SlotStatus::lost;
    if (s.Lost) {
      // What it had when it was lost, and since when.
      p.repo = s.Lost->work.repo;
      p.issue = s.Lost->work.issue;
      p.since = s.Lost->at;
    }
    p.openedPR = s.OpenedPR;
    v.slots.push_back(std::move(p));
  }
  const auto times = queueTimes(*snap->queue);
  for (const queuedWork& w : *snap->queue) {
    v.queue.push_back(PageQueued{w.Evt.Repo, w.Evt.Issue, w.Intent, w.Evt.User, times.at(w.key())});
  }
  return v;
}

// The handlers hold a shared_ptr to this object, so it lives at least as long as the routes do.
std::vector<Route> DispatcherWatch::routes() {
  auto self = shared_from_this();
  std::vector<Route> out;
  out.push_back(Route{"/", "GET",
                      [self](const ServerRequest&, ServerResponse& resp) {
                        resp.status = 200;
                        resp.contentType = "text/html; charset=utf-8";
                        // The page is a picture of one moment; no-store keeps a cached one from
                        // being shown later.
                        resp.headers.push_back({"Cache-Control", "no-store"});
                        // The page runs only its own inline script and loads nothing.
                        resp.headers.push_back(
                            {"Content-Security-Policy",
                             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                             "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
                        resp.body = renderStatusPage(self->view());
                      },
                      0, false});
  out.push_back(Route{"/metrics", "GET",
                      [self](const ServerRequest&, ServerResponse& resp) {
                        resp.status = 200;
                        resp.contentType = metricsContentType;
                        resp.body = self->metricsText();
                      },
                      0, false});
  return out;
}

}  // namespace fenno
