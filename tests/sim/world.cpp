#include "sim/world.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "dispatcher/core.h"
#include "dispatcher/messages.h"
#include "os/files.h"
#include "sim/ledger.h"

namespace fenno::sim {
namespace {

// Thrown at a crash point. Not a std::exception: nothing in the core may
// catch it, as nothing survives a real crash.
struct Crash {
  std::string where;
};

constexpr const char* kRepo = "o/r";
constexpr int kSlots = 3;
constexpr int64_t kIssues = 6;       // issues 1..6; pull requests 101..
constexpr std::size_t kBacklog = 6;  // small, so that it fills
constexpr std::size_t kMaxQueue = 4;
// The lease timer's period, and how long a slot may fail its probes.
constexpr int64_t kProbeMs = 3000;
constexpr int64_t kLostAfterMs = 5000;

enum class Mode { ok, slow, hang, refuse, dead, wrongName };
const char* modeName(Mode m) {
  switch (m) {
    case Mode::ok: return "ok";
    case Mode::slow: return "slow";
    case Mode::hang: return "hang";
    case Mode::refuse: return "refuse";
    case Mode::dead: return "dead";
    case Mode::wrongName: return "wrong-name";
  }
  return "?";
}

// One slot: its listener's behaviour and what its agent works on.
struct Slot {
  std::string name;
  Mode mode = Mode::ok;
  std::optional<WorkKey> working;
  int64_t assignment = 0;    // of the work in hand, from its dispatch; its done names it
  // Its slot's lease ended (lost, or past the job deadline) while it worked
  // on and the stop did not reach it: the dispatcher refuses its done and
  // stops it when it can. Such an agent is the one way a lease lets work
  // run twice.
  bool fenced = false;
  bool needsDone = false;    // the agent finished and has to say so
  // The assignment whose done its agent began (`agent done` tells the
  // listener first): follow-ups under it are refused, as the real one does.
  // The listener keeps it in its pending file.
  int64_t finishing = 0;
  // The assignment a stop or the done the dispatcher took ended at its
  // listener: follow-ups under it are refused, as the real one does.
  int64_t over = 0;
  std::vector<std::string> deferred;  // dispatches that came while its done was on its way
  std::set<WorkKey> fencedDeferred;   // of those, the work whose lease ended meanwhile
  std::set<int64_t> unknownDeferred;  // of those, the assignments a rebuilt core could not know of
  bool donePending = false;  // its `agent done` waits for the answer
  // What its listener passed on: a repeat of (event, request, assignment)
  // is dropped, as the real one does; messages without a request never are.
  std::set<std::tuple<std::string, std::string, int64_t>> seen;
  // The assignment its listener holds current, as it reports it on
  // /healthz: set by the first dispatch of a new assignment it passes on,
  // ended by a stop naming it or the done the dispatcher took.
  std::optional<SlotReport> current;
};

// A record on its way through the relay, or a comment on Forgejo.
struct Record {
  wakeupEvent evt;
  int id = 0;
  bool ack = false;  // one of the dispatcher's acknowledgements
  int64_t createdSec = 0;  // on Forgejo, in whole seconds as it keeps them
};

// An event in the dispatcher's inbox, with who waits for it.
struct Pending {
  Event event;
  int requestId = 0;        // relay record id; 0 for others
  std::string doneSlot;     // a SlotFreed from this slot's agent
  bool external = true;
  int sweep = 0;            // the sweep that read it (a comment, or its SweepDone)
  int listed = -1;          // the comment's place in Forgejo's list
};

std::string keyText(const WorkKey& k) { return k.repo.empty() ? "chat" : fmt::format("#{}", k.issue); }

class World {
 public:
  explicit World(const RunOptions& o) : opt_(o), rng_(mix(o.seed)) {
    for (int i = 1; i <= kSlots; ++i) {
      Slot s;
      s.name = fmt::format("s{}", i);
      slots_.push_back(s);
      configs_.push_back({s.name, "http://" + s.name, i == 2 ? "tok2" : ""});
    }
  }

  RunResult run();

 private:
  // Ports the core sees.
  class Gateway : public SlotGateway {
   public:
    explicit Gateway(World& w) : w_(w) {}
    Error verifyIdentity(const SlotConfig& c) override { return w_.verify(c); }
    Result<SlotReport> currentWork(const SlotConfig& c) override {
      if (Error err = w_.verify(c)) return err;
      const Slot& s = w_.slot(c.Name);
      return s.current ? *s.current : SlotReport{};
    }
    Delivery deliver(const SlotConfig& c, const std::string& m) override { return w_.deliver(c, m); }

   private:
    World& w_;
  };
  class Disk : public StateStore {
   public:
    explicit Disk(World& w) : w_(w) {}
    Result<std::string> read() override {
      if (!w_.durable_) return pathError("open", "state.json", ENOENT);
      return *w_.durable_;
    }
    Error write(const std::string& bytes) override { return w_.write(bytes); }

   private:
    World& w_;
  };

  // Randomness: neighbouring seeds give unrelated runs.
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
  }
  uint64_t next() {
    // splitmix64: the same sequence on every platform.
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  void note(const std::string& line) {
    std::string l = fmt::format("[{} t={}ms] {}", step_, nowMs_, line);
    if (opt_.verbose) fmt::print("{}\n", l);
    trace_.push_back(std::move(l));
    if (trace_.size() > 80) trace_.pop_front();
  }
  void maybeCrash(const std::string& where) {
    if (faults_ && chance(2)) throw Crash{where};
  }

  Slot& slot(const std::string& name) {
    for (Slot& s : slots_) {
      if (s.name == name) return s;
    }
    throw Crash{"unknown slot " + name};  // cannot happen: names are fixed
  }

  Error verify(const SlotConfig& c) {
    maybeCrash("before the identity check of " + c.Name);
    Slot& s = slot(c.Name);
    nowMs_ += 1;
    switch (s.mode) {
      case Mode::dead: return makeError("healthz unreachable: connecting to " + c.Name + ": connection refused");
      case Mode::wrongName: return makeError("identity mismatch: expected " + c.Name + ", got other");
      case Mode::hang:
        nowMs_ += 5000;
        return makeError("healthz unreachable: timed out after 5 seconds waiting for the response headers");
      default: return {};
    }
  }

  Delivery deliver(const SlotConfig& c, const std::string& message) {
    maybeCrash("before a delivery to " + c.Name);
    Slot& s = slot(c.Name);
    nowMs_ += 1;
    if (s.mode == Mode::dead || s.mode == Mode::wrongName)
      return Delivery::refusedWith(makeError("connecting to " + c.Name + ": connection refused"));
    if (s.mode == Mode::refuse) return Delivery::refusedWithStatus(503, makeError("slot returned HTTP 503: busy"));
    if (s.finishing != 0 || s.over != 0) {
      auto parsed = jsonParse(message);
      const std::string kind = parsed.ok() ? jsonString(*parsed, "event") : "";
      const std::string request = parsed.ok() ? jsonString(*parsed, "request") : "";
      const int64_t assignment = parsed.ok() ? parsed->value("assignment", int64_t{0}) : 0;
      const bool followUp = kind == "dispatch" && assignment > 0 &&
                            (request.empty() || s.seen.count({kind, request, assignment}) == 0);
      if (followUp && assignment == s.finishing) {
        note(fmt::format("{} refuses a follow-up under assignment {}: its agent is saying done", s.name, assignment));
        return Delivery::refusedWithStatus(409, makeError("slot returned HTTP 409: the assignment is ending"));
      }
      if (followUp && assignment == s.over) {
        note(fmt::format("{} refuses a follow-up under assignment {}: it is over", s.name, assignment));
        return Delivery::refusedWithStatus(410, makeError("slot returned HTTP 410: the assignment is over"));
      }
    }
    // The listener has it: its agent acts on it.
    listenerTakes(s, message);
    maybeCrash("after a delivery to " + c.Name);
    if (s.mode == Mode::slow) nowMs_ += 2000;
    if (s.mode == Mode::hang) {
      nowMs_ += 5000;
      return Delivery::unknownWith(makeError("timed out after 5 seconds waiting for the response headers"));
    }
    if (faults_ && chance(3))
      return Delivery::unknownWith(makeError("the server closed the connection before answering"));
    return Delivery::ok();
  }

  // What the slot's listener passes on, and what its agent does with it.
  void listenerTakes(Slot& s, const std::string& message) {
    auto parsed = jsonParse(message);
    const std::string kind = parsed.ok() ? jsonString(*parsed, "event") : "";
    const WorkKey key{parsed.ok() ? jsonString(*parsed, "repo") : "", parsed.ok() ? parsed->value("issue", int64_t{0}) : 0};
    const int64_t assignment = parsed.ok() ? parsed->value("assignment", int64_t{0}) : 0;
    const std::string request = parsed.ok() ? jsonString(*parsed, "request") : "";
    if (kind == "dispatch") expectPickUp(s.name, key, assignment, jsonString(*parsed, "intent"));
    ++delivered_;
    if (!request.empty() && !s.seen.emplace(kind, request, assignment).second) {
      note(fmt::format("{} drops a repeat of {} {} (request {}, assignment {})", s.name, kind, keyText(key), request,
                       assignment));
      return;
    }
    note(fmt::format("{} received {} {} (assignment {})", s.name, kind, keyText(key), assignment));
    if (kind == "dispatch" && assignment > 0 && (!s.current || s.current->assignment != assignment)) {
      s.current = SlotReport{assignment, request, key.repo, key.issue, formatRFC3339Nano(Time::fromUnixMilli(nowMs_))};
    } else if (kind == "stop" && (assignment > 0 || s.current)) {
      const bool named = s.current && (assignment > 0 ? assignment == s.current->assignment
                                                      : key == WorkKey{s.current->repo, s.current->issue});
      s.over = assignment > 0 ? assignment : named ? s.current->assignment : s.over;
      if (named) s.current.reset();
    }
    if (kind == "dispatch") {
      if (s.needsDone && s.finishing != 0 && assignment != s.finishing) {
        // New work while its `agent done` is on its way: the WAKEUP line
        // waits in the log, and the agent reads it once its done returns.
        note(fmt::format("{} keeps {} (assignment {}) for after its done", s.name, keyText(key), assignment));
        s.deferred.push_back(message);
        return;
      }
      if (s.needsDone) {
        // A fresh session (or an agent whose done names no assignment)
        // reports its slot free before anything else, and this dispatch
        // came before that: the done will free it unread. The protocol
        // can't tell; such requests are counted, not failed.
        note(fmt::format("{} got {} after its agent finished (ignored)", s.name, keyText(key)));
        if (const int request = requestOf(jsonString(*parsed, "intent")); request != 0 && !ledger_.ran(request)) {
          ++races_;
          ledger_.answered(request, "reached its agent after it finished, before its done was decided");
        }
        return;
      }
      agentTakes(s, key, assignment, jsonString(*parsed, "intent"));
    } else if (kind == "stop" && !s.deferred.empty()) {
      // A stop for work kept for after the done: the agent never begins it.
      std::erase_if(s.deferred, [&](const std::string& m) {
        auto d = jsonParse(m);
        return d.ok() && WorkKey{jsonString(*d, "repo"), d->value("issue", int64_t{0})} == key &&
               (assignment == 0 || d->value("assignment", int64_t{0}) == assignment);
      });
    } else if (kind == "stop" && s.working == key && (assignment == 0 || assignment == s.assignment)) {
      s.working.reset();
      s.fenced = false;
      ledger_.ended(s.name, "stopped");
    }
  }
  void agentTakes(Slot& s, const WorkKey& key, int64_t assignment, const std::string& intent) {
    if (s.working != key || s.assignment != assignment) s.fenced = false;
    s.assignment = assignment;  // a follow-up keeps the hand-out's number
    s.working = key;
    agentBegins(s, intent);
  }
  // Its done was heard: the agent reads what came meanwhile.
  void agentReadsDeferred(Slot& s) {
    std::vector<std::string> kept;
    kept.swap(s.deferred);
    for (const std::string& m : kept) {
      auto d = jsonParse(m);
      if (!d.ok()) continue;
      note(fmt::format("agent of {} reads the dispatch it kept (assignment {})", s.name,
                       d->value("assignment", int64_t{0})));
      const WorkKey key{jsonString(*d, "repo"), d->value("issue", int64_t{0})};
      if (s.unknownDeferred.count(d->value("assignment", int64_t{0})) != 0) {
        // Kept from before a start the core made without its state file,
        // and not known to it: the agent works on it, out of the ledger,
        // as with the work it had in hand.
        s.assignment = d->value("assignment", int64_t{0});
        s.working = key;
        s.fenced = true;
        continue;
      }
      agentTakes(s, key, d->value("assignment", int64_t{0}), jsonString(*d, "intent"));
      if (s.fencedDeferred.count(key) != 0) fence(s.name, key);
    }
    s.fencedDeferred.clear();
    s.unknownDeferred.clear();
  }
  // The request a dispatch carries, by its intent ("work 17", "chat 3").
  static int requestOf(const std::string& intent) {
    const auto space = intent.rfind(' ');
    return space == std::string::npos ? 0 : std::atoi(intent.c_str() + space + 1);
  }
  void agentBegins(Slot& s, const std::string& intent) {
    const int request = requestOf(intent);
    if (request == 0) return;
    // A follow-up is the slot's work from now on (the latest request on
    // the issue), whether or not the hand-out before it reached the agent.
    const slotState& held = core_->slots().at(s.name);
    if (held.Work && held.Assignment == s.assignment) ledger_.supersede(requestOf(held.Work->Intent), request);
    std::string v = ledger_.started(request, s.name, s.assignment);
    if (!v.empty() && violation_.empty()) violation_ = v;
  }

  Error write(const std::string& bytes) {
    maybeCrash("before a save");
    lastWriteOk_ = false;
    if (faults_ && chance(2)) return makeError("write failed: no space left on device");
    durable_ = bytes;
    wroteThisEvent_ = true;
    lastWriteOk_ = true;
    maybeCrash("after a save");
    return {};
  }

  // The dispatcher process.
  void startCore() {
    RoutingCore::Config c;
    c.selfURL = "http://dispatcher";
    c.slots = configs_;
    c.maxQueue = kMaxQueue;
    c.leases.probes = true;
    c.leases.lostAfter = std::chrono::milliseconds(kLostAfterMs);
    c.leases.lostAfterText = "5s";
    if (opt_.seed % 2 == 1) {  // half the runs with a job deadline
      c.leases.jobDeadline = std::chrono::milliseconds(30000);
      c.leases.jobDeadlineText = "30s";
    }
    RoutingCore::Ports p{&gateway_, &disk_, [this] { return Time::fromUnixMilli(nowMs_); },
                         [this](std::string_view line) { note(std::string(line)); }};
    core_ = std::make_unique<RoutingCore>(std::move(c), p);
    inbox_.clear();
    const bool f = faults_;
    faults_ = false;  // no crash while loading
    core_->load();
    if (core_->startedWithoutState()) {
      // As the real start: every slot's listener says what it works on.
      // All at once: the start waits for the slowest.
      std::vector<std::pair<std::string, Result<SlotReport>>> reports;
      const int64_t asked = nowMs_;
      int64_t answered = asked;
      for (const SlotConfig& sc : configs_) {
        nowMs_ = asked;
        reports.emplace_back(sc.Name, gateway_.currentWork(sc));
        answered = std::max(answered, nowMs_);
      }
      nowMs_ = answered;
      core_->restoreFromSlots(reports);
      for (const auto& [name, report] : reports) {
        if (!report.ok()) unknownAtRebuild(slot(name));
      }
    }
    // Work the core has again (its listener said so at this start) is
    // known to it once more.
    for (Slot& s : slots_) {
      const slotState& held = core_->slots().at(s.name);
      if (held.Status == SlotStatus::busy) s.unknownDeferred.erase(held.Assignment);
    }
    core_->clearIfBroken();
    faults_ = f;
    inbox_.push_back({DrainTick{}, 0, "", false});
  }

  // Queued requests that, after a restart, a later request on the same
  // issue replaced: in the queue (its intent updated) or in a slot (the
  // hand-out saved, the queued copy dropped at load).
  void takenOver(const std::deque<queuedWork>& queued) {
    for (const queuedWork& w : queued) {
      for (const auto& [name, held] : core_->slots()) {
        if (held.busyWith(w.key()) && held.Work) ledger_.supersede(requestOf(w.Intent), requestOf(held.Work->Intent));
      }
      for (const queuedWork& now : core_->queue()) {
        if (now.key() == w.key()) ledger_.supersede(requestOf(w.Intent), requestOf(now.Intent));
      }
    }
  }

  void crashAndRestart(std::string where) {
    // Whoever waited hears a broken connection: nothing was answered, and
    // an agent says done again.
    for (Slot& s : slots_) s.donePending = false;
    const std::deque<queuedWork> queued = core_->queue();
    // Now and then the state file goes with the crash (a lost disk, an
    // operator's fresh start): missing, or empty.
    const bool lost = lossFaults() && durable_ && chance(5);
    if (lost) {
      ++losses_;
      if (chance(50)) {
        durable_.reset();
      } else {
        durable_ = std::string();
      }
    }
    for (;;) {
      ++crashes_;
      note("CRASH " + where + (lost ? "; the state file is lost; restarting without it" : "; restarting from the disk"));
      startCore();
      if (lost) forgetLostState();
      // A hand-out restored from the file (its delivery may never have
      // come) owes its pick-up through the file: a later follow-up with its
      // number is no hand-out.
      for (const auto& [name, held] : core_->slots()) {
        if (held.Assignment != 0) handedOut_.insert(held.Assignment);
      }
      // As the real start: what the file owes goes to the poster first.
      try {
        const std::vector<Ack> owed = core_->owedAcks();
        for (const Ack& a : owed) expectAck(a, "owed at a restart");
        postAcks(owed);
        break;
      } catch (const Crash& c) {
        where = c.where + " (posting what the file owes)";
      }
    }
    afterRestart_ = true;
    // A queued request whose issue a slot works on after the restart (the
    // hand-out saved, the queued copy dropped at load) is that work's past.
    takenOver(queued);
  }

  // The loss of the state file.
  bool lossFaults() const { return faults_; }
  // The oracle.
  void forgetLostState();
  // An agent at work whose listener could not say so at a start without the
  // state file (it hung): the rebuilt core can't know its work, and may hand
  // its issue, or its very request if unanswered on Forgejo, to another
  // slot. A limit of the rebuild, not a fault: its run leaves the ledger
  // (fenced, counted); the request is settled by a later run, an answer, or
  // an acknowledgement on Forgejo.
  void unknownAtRebuild(Slot& s) {
    if (!s.working && s.deferred.empty()) return;
    ++unknownAgents_;
    note(fmt::format("agent of {} works on unknown to the rebuilt core", s.name));
    s.fenced = true;
    for (const std::string& m : s.deferred) {
      auto d = jsonParse(m);
      if (!d.ok()) continue;
      s.fencedDeferred.insert({jsonString(*d, "repo"), d->value("issue", int64_t{0})});
      s.unknownDeferred.insert(d->value("assignment", int64_t{0}));
    }
    ledger_.ended(s.name, "unknown to the rebuilt core");
  }
  void discharge(const WorkKey& k, const std::string& why) {
    if (owed_.erase(k)) note("owed " + keyText(k) + " discharged: " + why);
  }
  void owe(const WorkKey& k) {
    owed_.insert(k);
    note("owed " + keyText(k));
  }
  std::string check();
  // Acknowledgements: each hand-out's pick-up (seen at the slot, so known
  // apart from the core's owed list) and each comment of a saved decision
  // or owed at a restart must be posted at least once, by the end.
  void expectPickUp(const std::string& slot, const WorkKey& k, int64_t assignment,
                    const std::string& intent) {
    if (k.repo.empty() || assignment == 0 || !handedOut_.insert(assignment).second) return;
    pickUps_.push_back({k.issue, pickUpText(slot, intent)});
  }
  void expectAck(const Ack& a, const char* why) {
    if (a.id > 0 && unposted_.emplace(a.id, fmt::format("#{} \"{}\" ({})", a.issue, a.body, why)).second)
      note(fmt::format("ack {} on #{} must be posted ({})", a.id, a.issue, why));
  }
  void posted(const Ack& a) {
    unposted_.erase(a.id);
    std::erase_if(pickUps_, [&](const auto& p) { return p.first == a.issue && p.second == a.body; });
  }
  std::string unpostedAcks() const;
  // Whether an acknowledgement done with its request follows the comment
  // listed at `i` on its issue: a sweep takes it for answered.
  bool answeredOnForgejo(std::size_t i) const {
    const Record& c = forgejo_[i];
    return answeredFrom(i + 1).answers(c.evt.Issue, c.createdSec, c.id, printOf(c.evt));
  }
  // As the real sweep reads them: the acknowledgements listed from `from`.
  AnsweredRequests answeredFrom(std::size_t from) const {
    AnsweredRequests out;
    for (std::size_t i = from; i < forgejo_.size(); ++i) {
      const Record& c = forgejo_[i];
      if (c.ack && !isWaitingAcknowledgement(c.evt.Comment)) out.add(c.evt.Issue, c.createdSec, c.id, c.evt.Comment);
    }
    return out;
  }
  void fence(const std::string& name, const WorkKey& k) {
    Slot& s = slot(name);
    // Work kept for after its done is past its lease too, once begun.
    for (const std::string& m : s.deferred) {
      auto d = jsonParse(m);
      if (d.ok() && WorkKey{jsonString(*d, "repo"), d->value("issue", int64_t{0})} == k) s.fencedDeferred.insert(k);
    }
    if (s.working != k || s.fenced) return;
    s.fenced = true;
    note(fmt::format("agent of {} works on {} past its lease (fenced)", name, keyText(k)));
  }
  Slot* idleButBusy() {
    for (Slot& s : slots_) {
      if (s.name == deadForGood_) continue;
      if (!s.working && !s.needsDone && core_->slots().at(s.name).Status == SlotStatus::busy) return &s;
    }
    return nullptr;
  }

  // Steps.
  void newRecord();
  void relayDelivers();
  void routingStep();
  void agentDone();
  void agentOpensPR();
  void leaseTimer();
  void sweep();
  std::size_t sweptUpTo() const;
  void fault();
  void agentGone(Slot& s);
  void push(Pending p);
  void answer(const Pending& p, const Effects& fx);
  void answers(const Pending& p, const std::map<std::string, slotState>& before,
               const std::deque<queuedWork>& queueBefore, const Effects& fx);
  void answersSaved(const Pending& p, const std::map<std::string, slotState>& before,
                    const std::deque<queuedWork>& queueBefore);
  void stoppedWhileQueued(const WorkKey& k, const std::deque<queuedWork>& queueBefore);
  void freedUnseen(const std::string& name, const std::map<std::string, slotState>& before);
  void postAcks(const std::vector<Ack>& acks);
  void settledOnForgejo();

  const RunOptions opt_;
  uint64_t rng_;
  int step_ = 0;
  int64_t nowMs_ = 1'000'000;
  bool faults_ = true;
  // In some runs the first slot in the order stays dead when the faults
  // stop (its machine is gone for good): its work and the queue must go on
  // through the others.
  std::string deadForGood_;
  int crashes_ = 0;
  int races_ = 0;  // dispatches that reached a fresh session before its done (see listenerTakes)
  int neverBegun_ = 0;  // of those, works no agent had begun at all
  int unseenFrees_ = 0;  // works freed by a done that names no assignment (see freedUnseen)
  int losses_ = 0;      // crashes that lost the state file
  int unknownAgents_ = 0;  // agents at work whose listener could not report at a rebuild
  int lostBefore_ = 0;  // requests below this id were made before the latest loss
  int nextId_ = 1;
  int delivered_ = 0;
  bool wroteThisEvent_ = false;
  bool lastWriteOk_ = false;  // the latest save reached the disk
  bool afterRestart_ = false;

  std::vector<Slot> slots_;
  std::vector<SlotConfig> configs_;
  Gateway gateway_{*this};
  Disk disk_{*this};
  std::optional<std::string> durable_;
  std::unique_ptr<RoutingCore> core_;
  std::deque<Pending> inbox_;
  std::vector<Record> relay_;  // records the relay has yet to deliver
  std::vector<Record> forgejo_;  // every comment, as Forgejo lists it (with its id)
  bool forgejoFails_ = false;
  std::set<WorkKey> owed_;  // answered 200 and not yet done or stopped
  RequestLedger ledger_;
  // Sweeps whose results wait in the inbox: the first comment of each that
  // the core did not take, which its watermark must not pass.
  int sweeps_ = 0;
  std::map<int, std::size_t> notTaken_;
  std::set<int> decided_;  // requests the core took (answered 200), or whose decision it saved
  std::set<int64_t> handedOut_;                           // assignments seen at a slot
  std::vector<std::pair<int64_t, std::string>> pickUps_;  // (issue, text) not posted since the hand-out
  std::map<int64_t, std::string> unposted_;               // ack id -> what it says
  std::string violation_;
  std::deque<std::string> trace_;
};

void World::push(Pending p) {
  std::size_t external = 0;
  for (const Pending& q : inbox_) external += q.external ? 1 : 0;
  if (p.external && external >= kBacklog) {
    note(fmt::format("inbox full: 503 to a {} event", eventKindName(p.event)));
    if (!p.doneSlot.empty()) slot(p.doneSlot).donePending = false;  // said again later
    return;
  }
  inbox_.push_back(std::move(p));
}

void World::newRecord() {
  Record r;
  r.id = nextId_++;
  const int kind = below(100);
  if (kind < 8) {
    r.evt.Event = "matrix_message";
    r.evt.User = "@u:hs";
    r.evt.Comment = fmt::format("chat {}", r.id);
    r.evt.MatrixRoomID = "!r:hs";
    r.evt.Request = fmt::format("${}", r.id);  // the Matrix loop hands on the event id
    ledger_.made(r.id, r.evt.Comment, {}, false);
  } else {
    r.evt.Repo = kRepo;
    // Mostly issues; now and then one of the pull requests agents opened.
    r.evt.Issue = chance(15) ? 100 + 1 + below(kSlots) : 1 + below(static_cast<int>(kIssues));
    if (kind < 12) {
      r.evt.Event = "pull_request_closed";
      r.evt.Status = "merged";
    } else {
      r.evt.Event = "issue_comment";
      r.evt.User = "alice";
      r.evt.Comment = kind < 22 ? "/claude stop" : fmt::format("/claude work {}", r.id);
    }
  }
  if (r.evt.Event == "issue_comment") {
    Record listed = r;
    listed.evt.Request = std::to_string(r.id);
    listed.createdSec = nowMs_ / 1000;
    forgejo_.push_back(listed);
    // Two runs in three: the relay passes the comment's id on, as
    // Forgejo's webhook names it; else the record is known by what it says.
    const bool named = opt_.seed % 3 != 0;
    if (named) r.evt.Request = listed.evt.Request;
    const std::string what = r.evt.Comment + " on " + keyText({r.evt.Repo, r.evt.Issue});
    ledger_.made(r.id, what, named ? "" : what);
  }
  if (faults_ && chance(5)) {
    note(fmt::format("relay drops record {}", r.id));
    return;
  }
  relay_.push_back(r);
  if (faults_ && chance(5)) {
    note(fmt::format("relay will deliver record {} twice", r.id));
    relay_.push_back(r);
  }
}

// The watermark is kept as the number of comments read (a time in the
// real thing); the sweep reads from a little before it, as the real one does.
std::size_t World::sweptUpTo() const {
  auto it = core_->watermarks().find(kRepo);
  return it == core_->watermarks().end() ? 0 : static_cast<std::size_t>(it->second.unixSec);
}

void World::sweep() {
  if (forgejoFails_) {
    note("sweep: Forgejo can't be read");
    return;
  }
  const std::size_t from = sweptUpTo() >= 2 ? sweptUpTo() - 2 : 0;
  note(fmt::format("sweep reads comments {}..{}", from, forgejo_.size()));
  const int sweep = ++sweeps_;
  notTaken_[sweep] = forgejo_.size();
  // As the real sweep: a request our acknowledgements among those read
  // answer was answered, whatever the state file says: it goes to the core
  // as such, to account for a record without its id that ran it.
  const AnsweredRequests answered = answeredFrom(from);
  for (std::size_t i = from; i < forgejo_.size(); ++i) {
    const Record& c = forgejo_[i];
    if (c.ack) continue;
    RequestArrived r{c.evt};
    r.answered = answered.answers(c.evt.Issue, c.createdSec, c.id, printOf(c.evt));
    inbox_.push_back({r, c.id, "", false, sweep, static_cast<int>(i)});
  }
  // The watermark is set once the sweep's requests are decided: it stays at
  // the first one the core did not take.
  inbox_.push_back({SweepDone{kRepo, Time::fromUnix(static_cast<int64_t>(forgejo_.size()))}, 0, "", false, sweep});
}

void World::relayDelivers() {
  if (relay_.empty()) return;
  // Any waiting record may go first: the relay reorders and delays.
  const std::size_t i = faults_ ? static_cast<std::size_t>(below(static_cast<int>(relay_.size()))) : 0;
  Record r = relay_[i];
  relay_.erase(relay_.begin() + static_cast<long>(i));
  note(fmt::format("relay delivers record {}: {} {} {}", r.id, r.evt.Event, keyText({r.evt.Repo, r.evt.Issue}),
                   r.evt.Comment));
  push({RequestArrived{r.evt}, r.id, "", true});
}

void World::agentDone() {
  std::vector<Slot*> candidates;
  for (Slot& s : slots_) {
    const bool alive = s.mode != Mode::dead && s.mode != Mode::wrongName;
    if (alive && (s.working || (s.needsDone && !s.donePending))) candidates.push_back(&s);
  }
  if (candidates.empty()) return;
  Slot& s = *candidates[static_cast<std::size_t>(below(static_cast<int>(candidates.size())))];
  if (s.working) {
    note(fmt::format("agent of {} done with {} (assignment {})", s.name, keyText(*s.working), s.assignment));
    s.working.reset();
    s.fenced = false;
    s.needsDone = true;
    s.finishing = s.assignment;
    ledger_.ended(s.name, "done");
  }
  s.donePending = true;
  // A fresh session knows no number: it frees whatever the slot has.
  push({SlotFreed{s.name, s.assignment}, 0, s.name, true});
}

void World::agentOpensPR() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.working || s.mode == Mode::dead) continue;
    note(fmt::format("agent of {} opened PR {}", s.name, 101 + i));
    push({PROpened{s.name, static_cast<int64_t>(101 + i)}, 0, "", true});
    return;
  }
}

// The agent went with its listener; its work is still owed: the slot's
// lease ends and the work goes to another slot.
void World::agentGone(Slot& s) {
  s.working.reset();
  s.fenced = false;
  s.needsDone = false;
  s.assignment = 0;
  s.finishing = 0;
  s.deferred.clear();
  s.fencedDeferred.clear();
  s.unknownDeferred.clear();
  s.seen.clear();
  s.current.reset();
  s.over = 0;
  ledger_.ended(s.name, "gone");
}

void World::fault() {
  if (chance(20)) {
    forgejoFails_ = !forgejoFails_;
    note(forgejoFails_ ? "Forgejo fails acknowledgements" : "Forgejo answers again");
    return;
  }
  Slot& s = slots_[static_cast<std::size_t>(below(kSlots))];
  const Mode before = s.mode;
  static const Mode modes[] = {Mode::ok, Mode::ok, Mode::slow, Mode::hang, Mode::refuse, Mode::dead, Mode::wrongName};
  s.mode = modes[below(7)];
  if (s.mode == before) return;
  note(fmt::format("{} is now {}", s.name, modeName(s.mode)));
  const bool gone = s.mode == Mode::dead || s.mode == Mode::wrongName;
  const bool back = before == Mode::dead || before == Mode::wrongName;
  if (gone) agentGone(s);
  if (back && !gone) {
    // A fresh agent session reports its slot free.
    note("a fresh agent on " + s.name + " has to report done");
    s.needsDone = true;
    s.assignment = 0;
  }
}

void World::leaseTimer() {
  nowMs_ += kProbeMs;
  LeaseCheck check;
  for (const auto& [name, held] : core_->slots()) {
    if (held.Status == SlotStatus::free && held.OpenedPR == 0) continue;
    // The probe runs beside the routing task: its answer comes as an event.
    Error err = verify(held.Config);
    check.probes.push_back({name, held.Assignment, held.Status == SlotStatus::lost, err ? err.message() : ""});
  }
  note(fmt::format("lease timer: {} probes", check.probes.size()));
  push({check, 0, "", false});
  // The acknowledgement retry timer ticks as well.
  inbox_.push_back({AckRetryTick{}, 0, "", false});
}

void World::postAcks(const std::vector<Ack>& acks) {
  for (const Ack& a : acks) {
    maybeCrash("before an acknowledgement");
    if (forgejoFails_) {
      nowMs_ += chance(50) ? 10000 : 5;  // hangs to the limit, or refuses
      note(fmt::format("acknowledgement {} failed: {}", a.id, a.body.substr(0, 30)));
      if (a.id > 0) inbox_.push_back({AckPosted{{}, {a.id}}, 0, "", false});
      continue;
    }
    nowMs_ += 5;
    note(fmt::format("acknowledgement {} posted on #{}: {}", a.id, a.issue, a.body));
    posted(a);
    if (!a.repo.empty()) {
      // On the issue as the poster writes it: the body with its marker,
      // by the account of the slot's token or the dispatcher's own.
      Record c;
      c.id = nextId_++;
      c.ack = true;
      c.evt.Event = "issue_comment";
      c.evt.Repo = a.repo;
      c.evt.Issue = a.issue;
      c.evt.User = a.slot == "s2" ? "bot-s2" : "fenno";
      c.evt.Comment = withAckMarker(a.body, a.waiting, a.decidedAt, a.request, a.print);
      c.evt.Request = std::to_string(c.id);
      c.createdSec = nowMs_ / 1000;
      forgejo_.push_back(std::move(c));
    }
    if (a.id > 0) inbox_.push_back({AckPosted{{a.id}}, 0, "", false});
    maybeCrash("after an acknowledgement");
  }
}

// A request the core never took (its record dropped or refused, and no
// sweep brought it: an acknowledgement followed it on its issue) was
// answered on Forgejo, as the dispatcher reads it. One it took is held to
// the ledger's rules.
void World::settledOnForgejo() {
  for (std::size_t i = 0; i < forgejo_.size(); ++i) {
    const Record& c = forgejo_[i];
    // Records that don't name their comment are told apart by what they say:
    // which of two alike ones the core took, it can't say.
    const bool named = opt_.seed % 3 != 0;
    const bool forgotten = c.id < lostBefore_;  // its decision went with the state file
    if (c.ack || (named && decided_.count(c.id) && !forgotten) || ledger_.isSettled(c.id) || !answeredOnForgejo(i))
      continue;
    ledger_.answered(c.id, "answered on Forgejo by a later acknowledgement");
  }
}

// What the oracle may still ask once the state file is lost. The file was
// the only record of the queue, of the work a lost slot gave back, of the
// comments still owed and of which requests were handled; the rebuilt core
// knows what the listeners report and what Forgejo shows. So:
// - a request still runs on at most one live agent at a time (the ledger's
//   first rule holds throughout);
// - work taken before the loss is no longer owed to a slot or the queue:
//   the file had the queue and the work a lost slot gave back, and a slot
//   restored from its listener's word knows no intent to give back, should
//   it be lost before the sweep brings its request. A comment still
//   unanswered on Forgejo comes back with the next sweep and is held to the
//   ledger again; one that an acknowledgement on its issue answered is
//   settled, as the dispatcher reads it, whatever the file had of it;
// - comments owed in the file are no longer demanded (their numbers start
//   again), nor pick-ups of hand-outs before the loss: a restored slot's
//   pick-up is posted only when the sweep brings its request unanswered;
// - at the end every comment on Forgejo was handled by the rebuilt core or
//   answered there, every request was run to its end or answered.
void World::forgetLostState() {
  lostBefore_ = nextId_;
  for (const WorkKey& k : owed_) note("owed " + keyText(k) + " forgotten with the state file");
  owed_.clear();
  unposted_.clear();
  pickUps_.clear();
}

std::string World::unpostedAcks() const {
  if (!unposted_.empty())
    return fmt::format("acknowledgement {} {} was never posted", unposted_.begin()->first,
                       unposted_.begin()->second);
  if (!pickUps_.empty())
    return fmt::format("the pick-up on #{} \"{}\" was never posted after its hand-out",
                       pickUps_.front().first, pickUps_.front().second);
  return {};
}

void World::answer(const Pending& p, const Effects& fx) {
  if (!p.doneSlot.empty()) {
    Slot& s = slot(p.doneSlot);
    s.donePending = false;
    if (fx.answer.status == 200 || fx.answer.status == 409) {
      // 409: the slot's hand-out is not this one (lost, or freed and
      // handed out anew); the agent is told and stops trying.
      if (fx.answer.status == 409) note("done of " + s.name + " answered 409: " + fx.answer.body);
      // `agent done` tells the listener the assignment is over.
      if (const auto* f = std::get_if<SlotFreed>(&p.event); f && s.current && s.current->assignment == f->assignment) {
        s.over = s.current->assignment;
        s.current.reset();
      }
      s.needsDone = false;
      s.assignment = 0;
      s.finishing = 0;
      agentReadsDeferred(s);
    } else {
      note("done of " + s.name + " refused; its agent will say it again");
    }
  }
  if (p.requestId == 0 || fx.answer.status != 200) return;
  for (const Decision& d : fx.decisions) {
    const WorkKey k{d.repo, d.issue};
    switch (d.outcome) {
      case DecisionOutcome::assigned:
      case DecisionOutcome::followUp:
      case DecisionOutcome::queued:
      case DecisionOutcome::queueUpdated:
        owe(k);
        break;
      default:
        break;
    }
  }
}

void World::routingStep() {
  if (inbox_.empty()) return;
  Pending p = std::move(inbox_.front());
  inbox_.pop_front();
  // What a free or a stop discharges, should the crash come after its save.
  std::map<std::string, slotState> before = core_->slots();
  const std::deque<queuedWork> queueBefore = core_->queue();
  wroteThisEvent_ = false;
  if (auto* done = std::get_if<SweepDone>(&p.event); done && p.sweep != 0) {
    done->watermark = Time::fromUnix(static_cast<int64_t>(notTaken_[p.sweep]));
    notTaken_.erase(p.sweep);
  }
  note(p.requestId != 0 ? fmt::format("decide {} {}", eventKindName(p.event), p.requestId)
                        : fmt::format("decide {}", eventKindName(p.event)));
  Effects fx;
  try {
    fx = core_->handle(p.event);
  } catch (const Crash& c) {
    const bool saved = wroteThisEvent_;
    if (saved) {
      // The change is on the disk: a free or stop it made stands.
      for (const auto& [name, s] : before) {
        const slotState& now = core_->slots().at(name);
        if (s.Status == SlotStatus::busy && now.Status == SlotStatus::free)
          discharge({s.AssignedRepo, s.AssignedIssue}, name + " freed (saved before the crash)");
        // A lease that ended: its agent, if the stop missed it, works on fenced.
        if (s.Status == SlotStatus::busy && now.Status != SlotStatus::busy)
          fence(name, {s.AssignedRepo, s.AssignedIssue});
      }
    }
    crashAndRestart(c.where);
    if (saved) answersSaved(p, before, queueBefore);
    takenOver(queueBefore);
    // A follow-up saved before the crash is its slot's work now.
    for (const auto& [name, was] : before) {
      const slotState& now = core_->slots().at(name);
      if (was.Work && now.Work && was.Assignment == now.Assignment && now.Status == SlotStatus::busy)
        ledger_.supersede(requestOf(was.Work->Intent), requestOf(now.Work->Intent));
    }
    return;
  }
  for (const std::string& line : fx.logLines) note(line);
  if (const auto* r = std::get_if<RequestArrived>(&p.event);
      r && !r->answered && p.requestId != 0 && fx.answer.status == 200)
    decided_.insert(p.requestId);
  if (fx.broken) {
    violation_ = "a rule broke inside a decision: " + fx.broken.message();
    return;
  }
  if (p.sweep != 0 && p.listed >= 0 && fx.answer.status >= 500 && notTaken_.count(p.sweep))
    notTaken_[p.sweep] = std::min(notTaken_[p.sweep], static_cast<std::size_t>(p.listed));
  answers(p, before, queueBefore, fx);
  // Frees and stops take effect at once, whoever hears of them.
  for (const Decision& d : fx.decisions) {
    if (d.reason == "slot lost" || d.reason == "job deadline") fence(d.slot, {d.repo, d.issue});
    // A lost slot's work went back to the queue: still owed.
    const bool leaseEnded = d.reason == "slot lost" || d.reason == "slot back";
    if ((d.outcome == DecisionOutcome::freed && !leaseEnded) || d.outcome == DecisionOutcome::stopped) {
      const WorkKey k{d.repo, d.issue};
      discharge(k, std::string(decisionOutcomeName(d.outcome)));
      // The user asked to stop: an agent the stop did not reach works on
      // past the end of its slot's work.
      if (d.outcome == DecisionOutcome::stopped && !d.slot.empty()) fence(d.slot, k);
    }
  }
  for (int i = 0; i < fx.drains; ++i) inbox_.push_back({DrainTick{}, 0, "", false});
  if (fx.changed && lastWriteOk_) {
    for (const Ack& a : fx.acks) expectAck(a, eventKindName(p.event));
  }
  try {
    postAcks(fx.acks);
    maybeCrash("before the answer");
  } catch (const Crash& c) {
    crashAndRestart(c.where);
    return;
  }
  answer(p, fx);
}

// What the dispatcher answered instead of running, from a decision's
// effects: the ledger's side of "run or answered".
void World::answers(const Pending& p, const std::map<std::string, slotState>& before,
                    const std::deque<queuedWork>& queueBefore, const Effects& fx) {
  const bool request = std::holds_alternative<RequestArrived>(p.event) && p.requestId != 0;
  if (const auto* f = std::get_if<SlotFreed>(&p.event); f && f->assignment == 0) freedUnseen(f->slot, before);
  auto workOf = [&](const std::string& name, const std::string& why) {
    auto it = before.find(name);
    if (it == before.end()) return;
    ledger_.answeredAll(name, it->second.Assignment, why);
    if (it->second.Work) ledger_.answered(requestOf(it->second.Work->Intent), why);
    // A slot restored from its listener knows its request but not its intent.
    if (const int64_t request = decimalId(it->second.Request); request > 0)
      ledger_.answered(static_cast<int>(request), why);
  };
  for (const Decision& d : fx.decisions) {
    switch (d.outcome) {
      case DecisionOutcome::stopped:
        if (request) ledger_.answered(p.requestId, "a stop, acknowledged");
        if (!d.slot.empty()) workOf(d.slot, "stopped on request");
        stoppedWhileQueued({d.repo, d.issue}, queueBefore);
        break;
      case DecisionOutcome::freed:
        if (d.reason == "job deadline") workOf(d.slot, "past its job deadline");
        // Its listener ended the assignment: the follow-up that found so
        // is the issue's latest request, and goes on as new work.
        if (auto it = before.find(d.slot);
            d.reason == "assignment over at its listener" && request && it != before.end() && it->second.Work)
          ledger_.supersede(requestOf(it->second.Work->Intent), p.requestId);
        break;
      case DecisionOutcome::refused:
        // A slot that must take it did not: the request is not taken (503),
        // and comes again. Else it is answered (with a 503 too when the
        // save failed: the comment goes all the same).
        if (request && d.slot.empty()) ledger_.answered(p.requestId, "refused: " + d.reason);
        break;
      case DecisionOutcome::late:
        if (request) ledger_.answered(p.requestId, "seen late");
        break;
      case DecisionOutcome::followUp:
        // The slot's work is now the latest request (requeued as it, should
        // the slot be lost).
        if (auto it = before.find(d.slot); request && it != before.end() && it->second.Work)
          ledger_.supersede(requestOf(it->second.Work->Intent), p.requestId);
        break;
      case DecisionOutcome::assigned:  // a queued request on the issue is this one's past
      case DecisionOutcome::queueUpdated:
        for (const queuedWork& w : queueBefore) {
          if (request && w.key() == WorkKey{d.repo, d.issue}) ledger_.supersede(requestOf(w.Intent), p.requestId);
        }
        break;
      default:
        break;
    }
  }
}

// A done that names no assignment (a fresh agent session: its listener
// knows none) frees whatever the slot has: work that no agent of the slot
// began is gone with it. The protocol can't tell such a done from an older
// agent's; these are counted, not failed.
void World::freedUnseen(const std::string& name, const std::map<std::string, slotState>& before) {
  auto it = before.find(name);
  if (it == before.end() || it->second.Status != SlotStatus::busy || core_->slots().at(name).Status == SlotStatus::busy)
    return;
  // A slot restored from its listener's word knows its request by id alone
  // until the sweep brings it.
  const std::string& id = it->second.Request;
  const int request =
      it->second.Work ? requestOf(it->second.Work->Intent) : std::atoi(id.c_str() + (id.starts_with('$') ? 1 : 0));
  if (request == 0 || ledger_.ranUnder(name, it->second.Assignment, request)) return;
  ++unseenFrees_;
  if (!ledger_.ran(request)) ++neverBegun_;
  note(fmt::format("{} freed by a session that never had its work (assignment {})", name, it->second.Assignment));
  ledger_.answered(request, "freed by an agent session that never had it");
}

// A decision saved before a crash stands, though its effects were lost
// with the process: a request whose work no slot and no queue holds after
// the restart was answered (its comment is owed), and the work of a slot a
// stop or a deadline freed ended with it.
// A stop takes a request still waiting in the queue for its issue out of
// it: the stop's comment answers that one too.
void World::stoppedWhileQueued(const WorkKey& k, const std::deque<queuedWork>& queueBefore) {
  for (const queuedWork& w : queueBefore) {
    if (w.key() != k) continue;
    bool still = false;
    for (const queuedWork& now : core_->queue()) still = still || now.key() == k;
    if (still) continue;
    ledger_.answered(requestOf(w.Intent), "stopped while queued");
    discharge(k, "stopped while queued");
  }
}

void World::answersSaved(const Pending& p, const std::map<std::string, slotState>& before,
                         const std::deque<queuedWork>& queueBefore) {
  const bool request = std::holds_alternative<RequestArrived>(p.event);
  const bool lease = std::holds_alternative<LeaseCheck>(p.event);
  if (const auto* f = std::get_if<SlotFreed>(&p.event); f && f->assignment == 0) freedUnseen(f->slot, before);
  if (!request && !lease) return;
  for (const auto& [name, s] : before) {
    const slotState& now = core_->slots().at(name);
    // Its listener said the assignment was over, and the request that
    // found so went to the slot anew: the issue's latest request.
    if (request && p.requestId != 0 && s.Status == SlotStatus::busy && now.Status == SlotStatus::busy &&
        now.Assignment != s.Assignment && s.Work && now.AssignedIssue == s.AssignedIssue &&
        now.AssignedRepo == s.AssignedRepo)
      ledger_.supersede(requestOf(s.Work->Intent), p.requestId);
    if (s.Status != SlotStatus::busy || now.Status != SlotStatus::free) continue;
    ledger_.answeredAll(name, s.Assignment, "ended by a decision saved before a crash");
    if (s.Work) ledger_.answered(requestOf(s.Work->Intent), "ended by a decision saved before a crash");
  }
  if (!request || p.requestId == 0 || std::get<RequestArrived>(p.event).answered) return;
  const auto& evt = std::get<RequestArrived>(p.event).evt;
  const WorkKey k{evt.Repo, evt.Issue};
  if (parseClaudeCommand(evt.Comment).stop) stoppedWhileQueued(k, queueBefore);
  bool held = false;
  for (const auto& [name, s] : core_->slots()) held = held || s.busyWith(k);
  for (const queuedWork& w : core_->queue()) held = held || (w.key() == k && requestOf(w.Intent) == p.requestId);
  // Taken, unless a slot that had to take it refused (saved all the same).
  bool took = !evt.Request.empty() && core_->handled(evt.Request);
  for (const auto& [name, s] : core_->slots()) took = took || (s.Work && requestOf(s.Work->Intent) == p.requestId);
  for (const queuedWork& w : core_->queue()) took = took || requestOf(w.Intent) == p.requestId;
  if (took) decided_.insert(p.requestId);
  if (!held) ledger_.answered(p.requestId, "decided, then a crash");
}

std::string World::check() {
  if (Error err = core_->checkInvariants()) return "model: " + err.message();
  // Nothing delivered to two slots: no two agents on one piece of work.
  std::map<WorkKey, std::string> agents;
  for (const Slot& s : slots_) {
    if (!s.working || s.fenced) continue;
    auto [it, fresh] = agents.emplace(*s.working, s.name);
    if (!fresh) return fmt::format("{} handed to two slots: {} and {}", keyText(*s.working), it->second, s.name);
  }
  // Every request answered 200 is in a slot or in the queue.
  for (const WorkKey& k : owed_) {
    bool held = false;
    for (const auto& [name, s] : core_->slots()) held = held || s.busyWith(k);
    for (const queuedWork& w : core_->queue()) held = held || w.key() == k;
    if (!held) return "request for " + keyText(k) + " was answered 200 but is in no slot and not queued";
  }
  return {};
}

RunResult World::run() {
  RunResult res;
  startCore();
  const int total = opt_.steps;
  for (step_ = 0; step_ < total && violation_.empty(); ++step_) {
    const int r = below(100);
    if (r < 20) {
      newRecord();
    } else if (r < 40) {
      relayDelivers();
    } else if (r < 73) {
      routingStep();
    } else if (r < 83) {
      agentDone();
    } else if (r < 85) {
      agentOpensPR();
    } else if (r < 87) {
      note("drain timer");
      inbox_.push_back({DrainTick{}, 0, "", false});
    } else if (r < 89) {
      sweep();
    } else if (r < 94) {
      try {
        leaseTimer();
      } catch (const Crash& c) {
        crashAndRestart(c.where);
      }
    } else {
      fault();
    }
    if (violation_.empty()) violation_ = check();
  }
  // The quiet phase: the faults stop; every queued request must go out.
  faults_ = false;
  forgejoFails_ = false;
  if (opt_.seed % 5 == 4) deadForGood_ = slots_.front().name;
  for (Slot& s : slots_) {
    const bool wasGone = s.mode == Mode::dead || s.mode == Mode::wrongName;
    if (s.name == deadForGood_) {
      if (!wasGone) agentGone(s);
      s.mode = Mode::dead;
      continue;
    }
    s.mode = Mode::ok;
    if (wasGone) s.needsDone = true;
  }
  if (violation_.empty()) note(deadForGood_.empty() ? "faults stop" : "faults stop; " + deadForGood_ + " stays dead");
  int quiet = 0;
  for (; quiet < 5000 && violation_.empty(); ++quiet, ++step_) {
    if (!relay_.empty()) {
      relayDelivers();
    } else if (!inbox_.empty()) {
      routingStep();
    } else if (std::any_of(slots_.begin(), slots_.end(),
                           [](const Slot& s) { return s.working.has_value() || s.needsDone; })) {
      agentDone();
    } else if (Slot* idle = idleButBusy()) {
      // A slot recorded busy whose agent has nothing (its hand-out was
      // saved and then lost in a crash): the idle agent says done.
      note("idle agent of " + idle->name + " reports done");
      idle->needsDone = true;
      idle->assignment = 0;
    } else if (std::any_of(core_->slots().begin(), core_->slots().end(), [this](const auto& e) {
                 return e.first == deadForGood_
                            ? e.second.Status == SlotStatus::busy ||
                                  (e.second.Status == SlotStatus::free && e.second.OpenedPR != 0)
                            : e.second.Status == SlotStatus::lost;
               })) {
      // Lost slots answer again: the lease timer finds them; the lease of
      // the one gone for good ends.
      leaseTimer();
    } else if (sweptUpTo() < forgejo_.size()) {
      // The sweep timer: what no record brought is read from Forgejo.
      sweep();
    } else if (!core_->queue().empty()) {
      // Nothing left to trigger a drain: the timer's tick.
      inbox_.push_back({DrainTick{}, 0, "", false});
    } else if (!core_->owedAcks().empty()) {
      // Comments that failed wait for the retry timer.
      nowMs_ += 5000;
      inbox_.push_back({AckRetryTick{}, 0, "", false});
    } else {
      break;
    }
    if (violation_.empty()) violation_ = check();
  }
  // Every request accepted is handled once faults stop: run, queued (and by
  // now handed out) or refused with a comment; dropped records included.
  for (std::size_t i = 0; i < forgejo_.size(); ++i) {
    const Record& c = forgejo_[i];
    if (!violation_.empty()) break;
    if (c.ack || answeredOnForgejo(i)) continue;
    if (!core_->handled(c.evt.Request))
      violation_ = fmt::format("request {} ({} on {}) was never handled", c.id, c.evt.Comment,
                               keyText({c.evt.Repo, c.evt.Issue}));
  }
  if (violation_.empty()) {
    settledOnForgejo();
    violation_ = ledger_.settled();
  }
  if (violation_.empty()) violation_ = unpostedAcks();
  if (violation_.empty() && (!core_->queue().empty() || !inbox_.empty()))
    violation_ = fmt::format("liveness: {} requests still queued after the faults stopped", core_->queue().size());
  for (const auto& [name, held] : core_->slots()) {
    if (violation_.empty() && held.Status == SlotStatus::lost && name != deadForGood_)
      violation_ = "liveness: slot " + name + " still lost after the faults stopped";
  }
  res.ok = violation_.empty();
  res.violation = violation_;
  res.steps = step_;
  res.crashes = crashes_;
  res.races = races_;
  res.unseenFrees = unseenFrees_;
  res.neverBegun = neverBegun_;
  res.losses = losses_;
  res.unknownAgents = unknownAgents_;
  if (!res.ok) {
    for (const std::string& l : trace_) res.trace += l + "\n";
  }
  return res;
}

}  // namespace

RunResult runSeed(const RunOptions& options) {
  World w(options);
  return w.run();
}

}  // namespace fenno::sim
