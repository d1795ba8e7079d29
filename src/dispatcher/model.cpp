// The service around the routing core: its one task, the inbox, the
// published snapshot and the acknowledgement poster.
#include "dispatcher/model.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/messages.h"

namespace fenno {

// Zero and empty fields are left out, so a reader must take a missing key as none; status and
// assigned_at are always there. HttpSlotGateway::currentWork reads some of the same keys from a
// listener's answer, so a renamed key has to change there too.
Json slotStateFieldsToJson(const slotState& s) {
  Json j = Json::object();
  j["status"] = slotStatusName(s.Status);
  if (s.AssignedIssue != 0) j["assigned_issue"] = s.AssignedIssue;
  if (!s.AssignedRepo.empty()) j["assigned_repo"] = s.AssignedRepo;
  j["assigned_at"] = formatRFC3339Nano(s.AssignedAt);
  if (s.OpenedPR != 0) j["opened_pr"] = s.OpenedPR;
  if (s.Assignment != 0) j["assignment"] = s.Assignment;
  if (!s.Request.empty()) j["request"] = s.Request;
  if (s.Lost) {
    Json lost = Json::object();
    lost["at"] = formatRFC3339Nano(s.Lost->at);
    if (s.Lost->work.issue != 0) lost["issue"] = s.Lost->work.issue;
    if (!s.Lost->work.repo.empty()) lost["repo"] = s.Lost->work.repo;
    if (s.Lost->assignment != 0) lost["assignment"] = s.Lost->assignment;
    if (!s.Lost->request.empty()) lost["request"] = s.Lost->request;
    j["lost"] = std::move(lost);
  }
  return j;
}

Json queuedWorkToJson(const queuedWork& w) {
  Json j = Json::object();
  j["evt"] = wakeupEventToJson(w.Evt);
  j["intent"] = w.Intent;
  if (!w.Evt.Request.empty()) j["request"] = w.Evt.Request;
  return j;
}

const char* ackOutcomeName(AckOutcome o) {
  switch (o) {
    case AckOutcome::posted: return "posted";
    case AckOutcome::failed: return "failed";
    case AckOutcome::refused: return "refused";
    case AckOutcome::dropped: return "dropped";
  }
  return "failed";
}

const char* slotStatusName(SlotStatus s) {
  switch (s) {
    case SlotStatus::busy: return "busy";
    case SlotStatus::lost: return "lost";
    // Falls through to the return below, so a value outside the enum also reads as free.
    case SlotStatus::free: break;
  }
  return "free";
}

Dispatcher::Dispatcher(Options opts)
    : repo_(std::move(opts.repo)),
      selfURL_(std::move(opts.selfURL)),
      relayURL_(std::move(opts.relayURL)),
      commenter_(std::move(opts.commenter)),
      tasks_(*opts.tasks),
      gateway_(opts.gateway ? std::move(opts.gateway) : newHttpSlotGateway(opts.tasks->stopContext())),
      store_(opts.store                ? std::move(opts.store)
             : opts.stateFile.empty() ? nullptr
                                      : newFileStateStore(opts.stateFile)),
      clock_(opts.clock ? std::move(opts.clock) : Clock(&Time::now)),
      maxQueue_(opts.maxQueue),
      onFatal_(std::move(opts.onFatal)),
      observers_(std::move(opts.observers)),
      onAck_(std::move(opts.onAck)),
      ackRetryTick_(opts.ackRetryTick),
      inbox_(opts.maxBacklog) {
  // Per-slot identities only make sense for the REST poster: they share its
  // server and client and differ in the token.
  if (auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get())) {
    // Has to run before opts.slots is moved into the core's configuration further down.
    for (const SlotConfig& cfg : opts.slots) {
      if (cfg.Token.empty()) continue;
      slotCommenters_[cfg.Name] = std::make_shared<HTTPCommenter>(http->BaseURL, cfg.Token, http->Client);
    }
  }
  RoutingCore::Config cc;
  cc.selfURL = selfURL_;
  cc.matrixBotToken = std::move(opts.matrixBotToken);
  cc.slots = std::move(opts.slots);
  cc.maxQueue = opts.maxQueue;
  cc.maxOwedAcks = opts.maxOwedAcks;
  cc.leases = opts.leases;
  // The core gets plain pointers to the gateway and the store; this object keeps owning both.
  core_ = std::make_unique<RoutingCore>(std::move(cc), RoutingCore::Ports{gateway_.get(), store_.get(), clock_, {}});
  // Gives snapshot() a state to hand out before load or start has run.
  publish();
}

Dispatcher::~Dispatcher() = default;

// start calls shared_from_this, which throws unless a shared_ptr already owns the object, so a
// Dispatcher has to be created this way.
std::shared_ptr<Dispatcher> NewDispatcher(Dispatcher::Options opts) {
  return std::make_shared<Dispatcher>(std::move(opts));
}

ForgejoCommenter& Dispatcher::commenterForSlot(const std::string& name) const {
  auto it = slotCommenters_.find(name);
  // Only slots configured with a token of their own are in the map; the others post through the
  // common commenter.
  if (it != slotCommenters_.end()) return *it->second;
  return *commenter_;
}

Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) const { return gateway_->verifyIdentity(slot); }

Delivery Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message) const {
  return gateway_->deliver(slot, message);
}

void Dispatcher::restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters,
                                 std::set<std::string> matrixUsers) {
  // Read before the next line moves the set away. The core has no lock of its own here, so this
  // call belongs before start.
  chatRestricted_ = !matrixUsers.empty();
  core_->restrictSenders(std::move(commenters), std::move(matrixUsers));
}

void Dispatcher::addObserver(std::shared_ptr<DecisionObserver> observer) {
  // routingLoop walks this list without a lock, so observers must be added before start.
  observers_.push_back(std::move(observer));
}

void Dispatcher::load() {
  core_->load();
  // The slots are asked only when load found no state to go by, since what they report then stands
  // in for the file. All of this uses the core directly and must be finished before start.
  if (core_->startedWithoutState()) core_->restoreFromSlots(askSlotsForWork());
  // A file that broke the rules was repaired by load; this only guards the
  // repairs themselves.
  core_->clearIfBroken();
  publish();
}

// Every slot at once, so that a dead machine costs the start one call's
// timeout, not one per slot.
std::vector<std::pair<std::string, Result<SlotReport>>> Dispatcher::askSlotsForWork() const {
  std::vector<SlotConfig> configs;
  for (const std::string& name : core_->order()) {
    if (const SlotConfig* c = core_->config(name)) configs.push_back(*c);
  }
  // Filled to full size up front, so each thread writes its own element without a lock and nothing
  // moves under it. The joins below come before the first read.
  std::vector<Result<SlotReport>> reports(configs.size(), Result<SlotReport>(SlotReport{}));
  {
    std::vector<std::thread> asking;
    asking.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); ++i) {
      asking.emplace_back([this, &configs, &reports, i] { reports[i] = gateway_->currentWork(configs[i]); });
    }
    for (std::thread& t : asking) t.join();
  }
  std::vector<std::pair<std::string, Result<SlotReport>>> out;
  for (std::size_t i = 0; i < configs.size(); ++i) out.emplace_back(configs[i].Name, std::move(reports[i]));
  return out;
}

void Dispatcher::start() {
  // Owed from before the stop (a crash may have come before they were
  // posted): first in line for the poster, read before the routing task
  // owns the core. A rare duplicate beats a missing one.
  if (!core_->owedAcks().empty()) {
    MutexLock lock(ackMu_);
    // No answer and no reply: nobody waits for these comments.
    acks_.push_back(AckJob{core_->owedAcks(), {}, {}});
  }
  // The tasks keep the dispatcher alive, so none outlives what it uses.
  tasks_.spawn("routing", [self = shared_from_this()](const CancelContext& stop) {
    // The group's stop is the service's: whatever waits is answered at once.
    CancelCallback onStop(&stop, [raw = self.get()] { raw->beginStop(); });
    self->routingLoop();
  });
  tasks_.spawn("acknowledgements", [self = shared_from_this()](const CancelContext&) { self->ackLoop(); });
  if (ackRetryTick_.count() > 0) {
    tasks_.spawn("acknowledgement retries", [self = shared_from_this()](const CancelContext& stop) {
      while (stop.sleepFor(self->ackRetryTick_)) self->inbox_.pushTimer(AckRetryTick{});
    });
  }
  // Puts a first DrainTick in the inbox, so the core gets an event to handle even when no request
  // comes in.
  requestDrain();
}

// Runs from the stop callback and from routingLoop after a broken rule. A second call finds the
// inbox already empty, so no sender is answered twice.
void Dispatcher::beginStop() {
  stopping_.store(true);
  for (PendingEvent& e : inbox_.close()) {
    // Called after close has released the inbox lock. A reply wrapped by ackLoop ignores this
    // answer and passes on the one already decided, so only undecided requests hear "shutting
    // down".
    if (e.reply) e.reply(Answer::unavailable("shutting down", 5));
  }
}

void Dispatcher::submit(Event e, Reply reply) {
  // Taken before the event is moved into the inbox, for the log line when it is refused.
  const char* kind = eventKindName(e);
  PendingEvent p{std::move(e), std::move(reply), std::chrono::steady_clock::now(), true};
  Reply keep = p.reply;  // for the answer when the inbox refuses it
  switch (inbox_.push(std::move(p))) {
    case EventQueue::Push::accepted:
      return;
    case EventQueue::Push::full:
      logLine(fmt::format("dispatcher: {} requests wait for a decision; answered 503 to a {} event",
                          inbox_.waiting(), kind));
      if (keep) keep(Answer::unavailable("too many requests waiting", 1));
      return;
    case EventQueue::Push::closed:
      if (keep) keep(Answer::unavailable("shutting down", 5));
      return;
  }
}

// Blocks until the reply comes, so it must not be called from the routing or acknowledgement task,
// which would wait for itself. The reply may run only once, as a second set_value throws. The
// promise is shared because std::function needs a callable it can copy.
Answer Dispatcher::decide(Event e) {
  auto done = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = done->get_future();
  submit(std::move(e), [done](const Answer& a) { done->set_value(a); });
  return answer.get();
}

void Dispatcher::requestDrain() { inbox_.pushTimer(DrainTick{}); }

std::shared_ptr<const Snapshot> Dispatcher::snapshot() const {
  MutexLock lock(snapMu_);
  return snapshot_;
}

void Dispatcher::publish() {
  // Built outside the lock, which covers only the pointer swap, so readers never wait for a
  // snapshot being made. publishedQueueVersion_ has no lock: publish may run only before start or
  // on the routing task.
  std::shared_ptr<const Snapshot> prev = snapshot();
  auto next = takeSnapshot(*core_, prev.get(), publishedQueueVersion_, clock_());
  publishedQueueVersion_ = core_->queueVersion();
  MutexLock lock(snapMu_);
  snapshot_ = std::move(next);
}

void Dispatcher::fatal(const Error& err) {
  // Parsing and encoding again gives the compact form for the log; a document that does not parse
  // is logged as an empty state.
  auto doc = jsonParse(core_->stateDocument());
  logLine("dispatcher: internal error: " + err.message() + "; state: " + (doc.ok() ? jsonEncode(*doc) : ""));
  logLine("dispatcher: stopping: the change that broke the rules was not saved");
  if (onFatal_) onFatal_(err);
}

void Dispatcher::routingLoop() {
  // Ends once the inbox is closed and nothing is left in it.
  while (std::optional<PendingEvent> p = inbox_.pop()) {
    Effects fx;
    try {
      fx = core_->handle(p->event);
    } catch (const std::exception& e) {
      // An exception is treated like a broken rule: the sender gets the 500 and the service stops,
      // since the core may have been left halfway through a change.
      fx.broken = makeError(fmt::format("deciding a {} event: {}", eventKindName(p->event), e.what()));
      fx.answer = {500, "internal error"};
    }
    // Counts from arrival, so 30 ms in the inbox and 5 ms of deciding give 35 ms.
    const auto took = std::chrono::steady_clock::now() - p->arrived;
    for (Decision& d : fx.decisions) d.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    // Comes before the reply, so a sender that looks at the snapshot after its answer finds its
    // own change there. A broken state is never published.
    if (fx.changed && !fx.broken) publish();
    for (const std::string& line : fx.logLines) logLine(line);
    for (const auto& o : observers_) {
      for (const Decision& d : fx.decisions) o->onDecision(d);
    }
    if (fx.broken) {
      if (p->reply) p->reply(fx.answer);
      fatal(fx.broken);
      // Closes the inbox so that waiting and later senders get an answer; no task would take their
      // events after the break.
      beginStop();
      break;
    }
    for (int i = 0; i < fx.drains; ++i) {
      // Uses push and not pushTimer, so each drain asked for gets its own event. Not being
      // external, it cannot be refused as full, only by a closed inbox, and then it is no longer
      // needed.
      inbox_.push(PendingEvent{DrainTick{}, {}, std::chrono::steady_clock::now(), false});
    }
    if (onAck_) {
      for (int i = 0; i < fx.droppedAcks; ++i) onAck_(AckOutcome::dropped);
    }
    if (fx.acks.empty()) {
      // With no comments to post the sender hears at once; otherwise the reply travels with the
      // AckJob and ackLoop answers.
      if (p->reply) p->reply(fx.answer);
      continue;
    }
    {
      MutexLock lock(ackMu_);
      acks_.push_back(AckJob{std::move(fx.acks), std::move(fx.answer), std::move(p->reply)});
    }
    ackCv_.notify_one();
  }
  {
    MutexLock lock(ackMu_);
    // Set only when no more jobs can come, so ackLoop works off what is queued before it ends.
    acksClosed_ = true;
  }
  ackCv_.notify_all();
}

void Dispatcher::ackLoop() {
  for (;;) {
    AckJob job;
    {
      MutexLock lock(ackMu_);
      lock.wait(ackCv_, [&]() REQUIRES(ackMu_) { return acksClosed_ || !acks_.empty(); });
      // Empty here means closed as well. Jobs still queued at a stop pass through the loop first,
      // so their senders are answered.
      if (acks_.empty()) return;
      job = std::move(acks_.front());
      acks_.pop_front();
    }
    // The decision stands and is saved; a stop only skips the comments.
    AckPosted posted;
    for (const Ack& a : job.acks) {
      if (tasks_.stopping()) continue;  // still owed: the next start posts it
      const AckOutcome o = postAck(a);
      // Only positive ids are reported back to the core. A refused comment goes with the posted
      // ones, so it leaves the owed list instead of being tried again.
      if (a.id <= 0) continue;
      (o == AckOutcome::failed ? posted.failed : posted.ids).push_back(a.id);
    }
    // All comments were skipped by a stop or had no id to report, so no AckPosted event is needed.
    if (posted.ids.empty() && posted.failed.empty()) {
      if (job.reply) job.reply(job.answer);
      continue;
    }
    // The sender hears once the comments are off the owed list on disk, so
    // that the file it may read is settled; when none is, at once. A closed
    // inbox answers at once; the comments stay owed for the next start.
    Reply reply;
    // With comment 7 posted and 8 failed, the reply waits for the AckPosted event. With only 8
    // failed, the sender is answered now and the event goes in without a reply.
    if (job.reply && !posted.ids.empty()) {
      reply = [r = job.reply, answer = job.answer](const Answer&) { r(answer); };
    } else if (job.reply) {
      job.reply(job.answer);
    }
    // The event carries a copy of the reply, so this one is still usable after a refusal. An
    // accepted event is answered by routingLoop or beginStop, a refused one here, so the sender
    // hears once.
    if (inbox_.push(PendingEvent{std::move(posted), reply, std::chrono::steady_clock::now(), false}) !=
            EventQueue::Push::accepted &&
        reply)
      reply(job.answer);
  }
}

AckOutcome Dispatcher::postAck(const Ack& ack) const {
  AckOutcome o = AckOutcome::posted;
  if (!isPlainRepo(ack.repo)) {
    logLine(fmt::format("dispatcher: not commenting on issue={}: repo {} is not an owner/name pair", ack.issue,
                        quote(ack.repo)));
    // Refused rather than failed, because another try would meet the same repository name.
    o = AckOutcome::refused;
  } else {
    ForgejoCommenter& commenter = ack.slot.empty() ? *commenter_ : commenterForSlot(ack.slot);
    PostOutcome r = commenter.PostComment(ack.repo, ack.issue, withAckMarker(ack.body, ack.waiting, ack.decidedAt, ack.request, ack.print));
    // The status separates a refusal that will not change, which ends the matter, from a failure
    // that leaves the comment owed.
    if (r.error && commentRefusedForGood(r.status)) {
      logLine(ack.failPrefix + r.error.message() + " — not posting it again");
      o = AckOutcome::refused;
    } else if (r.error) {
      logLine(ack.failPrefix + r.error.message());
      o = AckOutcome::failed;
    }
  }
  // Runs on the acknowledgement task here and on the routing task for dropped comments, so the
  // callback must cope with calls from both threads.
  if (onAck_) onAck_(o);
  return o;
}

}  // namespace fenno
