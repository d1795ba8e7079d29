#pragma once
// The routing core: the model of the slots and the queue, and every decision
// made on it, one event at a time. It has one owner: the service's routing
// task, or the simulator. It is not safe to share between threads and needs
// no lock: whoever drives it is the only one who touches it. The outside
// (slots, the state file, the clock, the log) comes in through Ports, so the
// same code runs under the simulator.
//
// A new kind of event: add its struct to Event, a case to handle(), and (if
// it comes from outside) a way to submit it in the service. Decisions are
// reported through Effects; the driver saves nothing itself.

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "dispatcher/authorize.h"
#include "dispatcher/decision.h"
#include "dispatcher/slots.h"

namespace fenno {

// A /wakeup record, or a chat message from the Matrix loop.
struct RequestArrived {
  wakeupEvent evt;
  // Found by a sweep past the catch-up window: answered, not run. The text
  // names the window ("24h").
  std::string lateAfter;
  // Found by a sweep with an acknowledgement after it on its issue: not
  // run. It stands for its record, should one without its id have run it,
  // so that a later identical comment is not taken for that one.
  bool answered = false;
  // Found by a sweep changed since it was posted: not run. Anyone with
  // write access may edit a comment, and the author still names the first.
  bool edited = false;
};
// The agent reported its slot free (/slot/free).
struct SlotFreed {
  std::string slot;
  int64_t assignment = 0;  // 0: whatever the slot works on
};
// The agent reported the pull request it opened (/slot/opened-pr).
struct PROpened {
  std::string slot;
  int64_t pr = 0;
  int64_t assignment = 0;  // 0: whatever the slot works on
};
// Hand the oldest queued request to a free slot: after a free or a stop
// that freed a slot, at start, and on the drain timer.
struct DrainTick {};
// One /healthz probe of a busy or lost slot, made off the routing task.
struct SlotProbe {
  std::string slot;
  int64_t assignment = 0;  // the busy slot's at the time of the probe
  bool lost = false;       // the slot was lost then
  std::string error;       // empty: it answered, with the right name
};
// The lease timer: probe results, and the time to check job deadlines.
struct LeaseCheck {
  std::vector<SlotProbe> probes;
};
// A sweep read a repository's comments up to this time: the next one starts
// there.
struct SweepDone {
  std::string repo;
  Time watermark;
};
// The Matrix loop handed on everything before this position.
struct MatrixPosition {
  std::string since;
};
// What the acknowledgement poster made of owed acknowledgements: `ids` are
// no longer owed (posted, or refused by Forgejo for good); `failed` are
// posted again after a wait that doubles with each failure.
struct AckPosted {
  std::vector<int64_t> ids;
  std::vector<int64_t> failed;
};
// The retry timer: owed acknowledgements whose wait is over go out again.
struct AckRetryTick {};
using Event = std::variant<RequestArrived, SlotFreed, PROpened, DrainTick, SweepDone, LeaseCheck,
                           MatrixPosition, AckPosted, AckRetryTick>;
// "request", "slot-free", "opened-pr", "drain": for logs and the simulator.
const char* eventKindName(const Event& e);

// How long a slot may hold work. A busy slot whose probes fail for
// lostAfter is lost (probes off: never). A job not done jobDeadline after
// its hand-out is stopped, after a reminder (0: no deadline). The texts
// name them in comments ("3m").
struct LeaseRules {
  bool probes = false;
  std::chrono::milliseconds lostAfter{std::chrono::minutes(3)};
  std::chrono::milliseconds jobDeadline{0};
  std::string lostAfterText = "3m";
  std::string jobDeadlineText;
};

// The HTTP answer that an event's sender gets.
struct Answer {
  int status = 200;
  std::string body;              // plain text; empty for 200
  int retryAfterSeconds = 0;     // > 0: a Retry-After header
  static Answer unavailable(std::string body, int retryAfter) { return {503, std::move(body), retryAfter}; }
};

// One acknowledgement comment to post after the decision.
struct Ack {
  std::string slot;  // whose identity posts it; empty: the default commenter
  std::string repo;
  int64_t issue = 0;
  std::string body;        // without the marker
  std::string failPrefix;  // the log line's start when posting fails
  bool waiting = false;    // the request waits in the queue: not done with
  // Above 0: owed, kept in the state file until an AckPosted with this id,
  // and posted again at start.
  int64_t id = 0;
  // When it was decided, and the request comment it answers (0: none):
  // posted late, it still answers nothing newer.
  Time decidedAt;
  int64_t request = 0;
  std::string print;  // the request's, when it had no comment id
};

// How long a failed acknowledgement waits before it is posted again: 5 s,
// doubled with each failure, at most 5 min.
std::chrono::milliseconds ackRetryDelay(int failures);

// The comment that tells who picked up a request.
std::string pickUpText(const std::string& slot, const std::string& intent);

// What one event led to; the driver carries it out in this order: publish,
// observers, acknowledgements, answer, then the drains.
struct Effects {
  Answer answer;
  std::vector<Decision> decisions;
  std::vector<Ack> acks;
  int drains = 0;      // DrainTicks to queue behind what waits
  int droppedAcks = 0;  // owed acknowledgements given up: the list was full
  bool changed = false;
  Error broken;        // a rule of the model failed: the change was not saved
  // The decision's log lines, for the driver to write once the change is
  // saved and published: a line that tells of a decision can be trusted.
  std::vector<std::string> logLines;
};

// The state file, whole.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored bytes; an error for which isNotExist holds when there is none.
  virtual Result<std::string> read() = 0;
  // Replaces the stored bytes durably; an error leaves the old ones.
  virtual Error write(const std::string& bytes) = 0;
  // Names the file in log lines; empty for none.
  virtual std::string path() const { return {}; }
};
// The file at `path`, replaced atomically (fsync, rename, fsync of the
// directory); the log lines of a failed write are the store's.
std::shared_ptr<StateStore> newFileStateStore(std::string path);

class RoutingCore {
 public:
  // A slot restored from its listener's word, by the request it names.
  struct RestoredRequest {
    std::string slot;
    WorkKey key;
  };
  struct Config {
    std::string selfURL;
    std::string matrixBotToken;
    std::vector<SlotConfig> slots;
    std::size_t maxQueue = 1000;
    // Most acknowledgements owed at once; beyond it the oldest are given up,
    // so that a long Forgejo outage cannot grow the state file without end.
    std::size_t maxOwedAcks = 1000;
    // Who may hand work to the agents; null and empty let everyone in.
    std::shared_ptr<CommenterAuthorizer> commenters;
    std::set<std::string> matrixUsers;
    LeaseRules leases;
  };
  struct Ports {
    SlotGateway* gateway = nullptr;  // required
    StateStore* store = nullptr;     // null: nothing is stored
    Clock clock;                     // default: the local clock
    // Lines outside events (load); default: the standard logger.
    std::function<void(std::string_view)> log;
  };
  RoutingCore(Config config, Ports ports);
  // Before the first event.
  void restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters, std::set<std::string> matrixUsers);

  // Reads the state file once, before the first event. Whatever the file
  // holds, the result keeps the rules of the model (repairs are logged).
  void load();
  Effects handle(const Event& e);
  // Whether load found no state file (none there, an empty one, or none
  // kept): a file that could not be read or decoded is not this.
  bool startedWithoutState() const { return withoutState_; }
  // After a load without state, before the first event: each slot whose
  // listener reports a current assignment is busy with that work again, and
  // its request counts as handled, so that no sweep hands it out twice.
  // Slots that could not be asked stay free. Saves when any was restored.
  void restoreFromSlots(const std::vector<std::pair<std::string, Result<SlotReport>>>& reports);

  // The rules every decision keeps: one issue in at most one slot, once in
  // the queue, never both; a free slot holds no work.
  Error checkInvariants() const;
  // Every slot free and the queue empty, recorded pull requests kept.
  void clearModel();
  // At start, outside any event: a model that breaks the rules all the
  // same (a fault in the repairs) is cleared, with a log line. True if it was.
  bool clearIfBroken();
  // The state file's document for the current model.
  std::string stateDocument() const;

  const std::map<std::string, slotState>& slots() const { return slots_; }
  // Where the next sweep of each repository starts.
  const std::map<std::string, Time>& watermarks() const { return watermarks_; }
  // Where the Matrix loop resumes after a restart; empty: from now.
  const std::string& matrixSince() const { return matrixSince_; }
  // Whether a request with this id was handled (run, queued or refused).
  bool handled(const std::string& request) const {
    return std::find(handled_.begin(), handled_.end(), request) != handled_.end();
  }
  const std::deque<queuedWork>& queue() const { return queue_; }
  // The acknowledgements owed, oldest first: posted again at start, since a
  // crash may have come before they were, and after a failed post.
  const std::vector<Ack>& owedAcks() const { return owedAcks_; }
  const std::vector<std::string>& order() const { return order_; }
  const SlotConfig* config(const std::string& name) const;
  // Bumped by every change to the slots or the queue; queueVersion by the
  // queue's alone.
  int64_t version() const { return version_; }
  int64_t queueVersion() const { return queueVersion_; }
  std::size_t maxQueue() const { return cfg_.maxQueue; }

 private:
  void onRequest(const wakeupEvent& evt, Effects& fx, const std::string& lateAfter = {}, bool answered = false,
                 bool edited = false);
  void onIssueComment(const wakeupEvent& evt, Effects& fx, const std::string& lateAfter, bool answered,
                      bool edited);
  // The marks a request got during its event, taken back should its
  // answer be a 503.
  class Marks;
  // False when the request was handled before: by its id, or (a record
  // without one) by what it says, from a sweep; marks it handled otherwise.
  bool firstTime(const wakeupEvent& evt, Effects& fx, Marks& marks);
  void onMatrixMessage(const wakeupEvent& evt, Effects& fx);
  // Adds a request id to those handled; only the newest few thousand are
  // kept, so that the list and the state file stay small.
  void markHandled(const std::string& request);
  // The sweep brought the request of a slot restored from its listener:
  // the pick-up comment that Forgejo lacks is owed, and the slot, if still
  // at it, takes the request's event and intent as its work. False when no
  // restored slot had it.
  bool adoptRestored(const wakeupEvent& evt, const std::string& intent, Effects& fx);
  void keepRestoredIntent(const wakeupEvent& evt, const std::string& intent, Effects& fx);
  void onSlotFreed(const SlotFreed& e, Effects& fx);
  void onPROpened(const PROpened& e, Effects& fx);
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt, Effects& fx);
  // A hand-out whose delivery broke off after the request may have left
  // counts as made; the log says so.
  void noteUnknown(const std::string& slot, const Delivery& d) const;
  void stopSlotForIssue(const WorkKey& key, const wakeupEvent& evt, Effects& fx);
  void tryDrainQueue(Effects& fx);
  void onLeaseCheck(const LeaseCheck& e, Effects& fx);
  // A decision's comment: owed from the decision's own save on.
  void owe(Ack a, Effects& fx);
  void onAckPosted(const AckPosted& e, Effects& fx);
  void onAckRetryTick(Effects& fx);
  // Gives up the oldest owed acknowledgements beyond the bound.
  void boundOwedAcks(Effects& fx);
  // Tells the slot to stop its work and forgets it; the decision names it.
  // `stopSent`: the caller told it already (stopWork).
  Decision endWork(slotState& s, const std::string& reason, bool stopSent = false);
  // Tells the slot's listener to stop `work`; a failure is logged.
  Delivery sendStop(const slotState& s, const WorkKey& work, const std::string& request, int64_t assignment);
  // sendStop for the work the slot has.
  Delivery stopWork(const slotState& s);
  // The slot holds no work any more (its status is the caller's); its
  // lease ends with it.
  void forgetWork(slotState& s);
  // The slot is busy with `work`, handed out at `at` as `assignment` for
  // `request`; what it was told (Work) is the caller's.
  void giveWork(slotState& s, const WorkKey& work, Time at, int64_t assignment, std::string request);
  void markLost(slotState& s, const std::string& why, Effects& fx);
  void releaseGonePROwner(slotState& s, const SlotProbe& p, const Time& now, Effects& fx);
  void markBack(slotState& s, Effects& fx);
  void checkDeadline(slotState& s, Effects& fx);

  bool commenterAllowed(const wakeupEvent& evt, bool stop, Effects& fx);
  bool chatSenderAllowed(const wakeupEvent& evt, Effects& fx);

  std::string dispatchMsg(const std::string& intent, const std::string& slotName, const wakeupEvent& evt,
                          int64_t assignment) const;
  // The number the next hand-out gets: above every earlier one, and above
  // the clock's milliseconds, so that numbers never repeat across restarts.
  int64_t nextAssignment() const;
  // Why a free or opened-PR naming `assignment` does not apply, or nothing.
  std::string staleAssignment(const slotState& s, int64_t assignment) const;
  // Records the hand-out (slot busy, queued copy gone) and saves it before
  // the message goes out, then delivers; a definite refusal undoes both.
  // The pick-up comment is owed in the same save and, once handed out, is
  // one of the acknowledgements (failPrefix starts its log line).
  Delivery handOut(slotState& s, const std::string& intent, const wakeupEvent& evt, Effects& fx,
                   const char* failPrefix);
  // A free slot's identity check, then the hand-out; each failure is
  // logged with `who` before the slot's name ("slot", "PR-owner slot").
  enum class HandOut { wrongIdentity, notTaken, taken };
  HandOut checkAndHandOut(slotState& s, const std::string& intent, const wakeupEvent& evt, Effects& fx,
                          const char* failPrefix, std::string_view who);
  // At load: the work of a busy slot whose listener answers goes to it
  // again. A hand-out is saved before it is sent, so a crash in between
  // leaves a slot busy with work its agent never got; the listener drops
  // the repeat when it had it (only work with a request id is sent again).
  void resendWork(const slotState& s);
  // Whether a queued request for `k` was there (and is gone).
  bool unqueue(const WorkKey& k);
  void touch(Effects& fx, bool queueToo);
  // Checks the rules and saves; a failure makes the answer a 503.
  void commit(Effects& fx);
  // Writes the model to the state file, if there is one; a failure is
  // returned, and logged when the save before it worked.
  Error save();
  Decision decision(DecisionOutcome o, const wakeupEvent& evt, std::string intent = {}, std::string slot = {},
                    std::string reason = {}) const;
  void log(const std::string& line) const;

  Config cfg_;
  // The injected clock (the simulator's), else the system's.
  Time clockNow() const { return ports_.clock ? ports_.clock() : Time::now(); }

  const Ports ports_;
  std::map<std::string, slotState> slots_;
  std::vector<std::string> order_;  // configuration order
  std::deque<queuedWork> queue_;
  int64_t lastAssignment_ = 0;
  std::vector<Ack> owedAcks_;
  int64_t lastAck_ = 0;
  // The request being decided, if any: the acknowledgements the decision
  // owes name it.
  const wakeupEvent* deciding_ = nullptr;
  // Owed acknowledgements whose post failed, by id: how often, and when the
  // next try is due (not saved: a start posts every owed one at once). One
  // without an entry, or not waiting, is with the poster.
  struct AckRetry {
    int failures = 0;
    Time due;
    bool waiting = false;
  };
  std::map<int64_t, AckRetry> ackRetries_;
  // Leases, not saved (a restart starts the count again): since when each
  // busy slot's probes fail, for which assignment; and the assignments
  // reminded of their deadline, with when.
  std::map<std::string, std::pair<int64_t, Time>> unreachableSince_;  // by slot: (assignment, 0 for a free PR owner)
  std::map<std::string, std::pair<int64_t, Time>> reminded_;
  // Requests handled by id (newest last), and what the requests said that
  // were handled without their record's id (or by id, still awaiting the
  // record), so that a sweep and a webhook never both run one comment.
  std::deque<std::string> handled_;
  std::deque<std::string> sweptPrints_;   // handled by id; their record may still come
  std::deque<std::string> recordPrints_;  // handled from a record; the sweep may still find them
  std::map<std::string, Time> watermarks_;
  std::string matrixSince_;
  int64_t version_ = 0;
  int64_t queueVersion_ = 0;
  bool withoutState_ = false;
  // The latest save failed: the state file lacks a change the model has.
  bool unsaved_ = false;
  // The requests of slots restored from their listeners' word, by request
  // id, until the sweep brings their intent. Saved: a start from the file
  // must still post the pick-up once the sweep brings the request, even if
  // the slot is done by then (at most one per slot, as only a start
  // without the file adds them).
  std::map<std::string, RestoredRequest> restoredRequests_;
  std::vector<std::string>* eventLog_ = nullptr;  // the event's Effects::logLines while one is handled
};

}  // namespace fenno
