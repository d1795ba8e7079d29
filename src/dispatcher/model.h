#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "base/json.h"
#include "os/task_group.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "dispatcher/authorize.h"
#include "dispatcher/commenter.h"
#include "shell/relay.h"

namespace fenno {

// One configured slot, fixed for the life of the process.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL of the slot's wakeup listener
  std::string Token;  // the slot's own Forgejo token, or empty; never stored or shown
  std::string Secret;  // signs every message to the slot, or empty; never stored or shown
};

enum class SlotStatus { free, busy };
// "free" or "busy", as stored and shown.
const char* slotStatusName(SlotStatus s);

// The key that one piece of work has: at most one slot works on it and the
// queue holds it at most once. Chat work shares the key ("", 0).
struct WorkKey {
  std::string repo;
  int64_t issue = 0;
  bool operator==(const WorkKey&) const = default;
  auto operator<=>(const WorkKey&) const = default;
};

struct slotState {
  SlotConfig Config;
  SlotStatus Status = SlotStatus::free;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;
  int64_t OpenedPR = 0;
  // A drain has picked this free slot and is checking/delivering the work
  // `handing` to it: no other decision hands it work, and a follow-up or
  // stop for `handing` waits for the outcome. Never stored or shown.
  bool reserved = false;
  WorkKey handing;

  bool busyWith(const WorkKey& k) const {
    return Status == SlotStatus::busy && AssignedRepo == k.repo && AssignedIssue == k.issue;
  }
};

// What the dispatcher asks of a slot's listener: the seam that tests fake.
class SlotGateway {
 public:
  virtual ~SlotGateway() = default;
  // The identity check against the listener's /healthz.
  virtual Error verifyIdentity(const SlotConfig& slot) = 0;
  // POSTs one message to the listener's /wakeup.
  virtual Error deliver(const SlotConfig& slot, const std::string& message) = 0;
};
// The listeners over HTTP, 5 seconds per call; `stop` ends calls in flight.
std::shared_ptr<SlotGateway> newHttpSlotGateway(const CancelContext& stop);

using Clock = std::function<Time()>;

struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
};

// The stored and shown forms share their key rules.
Json slotStateFieldsToJson(const slotState& s);
Json queuedWorkToJson(const queuedWork& w);

// One route of the control interface: exact path, method ("" = any).
struct Route {
  std::string path;
  std::string method;
  Handler handler;
  std::size_t maxBody = 0;
};

inline constexpr const char* defaultIntent = "(no specific instructions)";
inline constexpr std::size_t maxEventBody = 65536;

// Result of parsing a comment for a /claude command.
struct ClaudeCommand {
  std::string intent;
  bool stop = false;
  bool found = false;
};
ClaudeCommand parseClaudeCommand(std::string_view comment);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  struct Options {
    std::string repo;
    std::string selfURL;
    std::string relayURL;
    std::string matrixBotToken;
    std::vector<SlotConfig> slots;
    std::shared_ptr<ForgejoCommenter> commenter;
    std::string stateFile;
    // Runs the background drains; its stop ends every decision. Must
    // outlive the dispatcher's last task. Required.
    TaskGroup* tasks = nullptr;
    // The slots' listeners; default: over HTTP, stopped with `tasks`.
    std::shared_ptr<SlotGateway> gateway;
    // The time of assignments; default: the local clock.
    Clock clock;
    // Most requests the queue holds; one more is refused.
    std::size_t maxQueue = 1000;
  };
  // Use NewDispatcher: the dispatcher's tasks need a shared owner.
  explicit Dispatcher(Options opts);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Who may hand work to the agents; set before serving. A null authorizer
  // and an empty list let everyone in.
  void restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters, std::set<std::string> matrixUsers);

  // State file.
  void load();
  void save();

  // Outbound calls shared by the routing, delivery and load.
  Error verifySlotIdentity(const SlotConfig& slot) const;
  ForgejoCommenter& commenterForSlot(const std::string& name) const;
  Error postToSlot(const SlotConfig& slot, const std::string& message) const;

  // Intake and routing.
  void HandleWakeup(const ServerRequest& req, ServerResponse& resp);
  void handleIssueComment(const wakeupEvent& evt);
  void handleMatrixMessage(const wakeupEvent& evt);
  void handlePullRequestClosed(const wakeupEvent& evt);
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt);
  // The Matrix sync loop's message callback.
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body);

  // Delivery and queue draining.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const wakeupEvent& evt) const;
  void stopSlotForIssue(const std::string& repo, int64_t issue);
  void tryDrainQueue();
  // Runs tryDrainQueue on a background task (none once stopping).
  void startDrain();
  // True once the service began to stop: nothing is assigned, delivered,
  // acknowledged or saved from then on.
  bool stopping() const { return tasks_.stopping(); }

  // Control endpoints.
  std::vector<Route> Router();
  void HandleSlotFree(const ServerRequest& req, ServerResponse& resp);
  void HandleSlotOpenedPR(const ServerRequest& req, ServerResponse& resp);
  void HandleSlots(const ServerRequest& req, ServerResponse& resp);
  void HandleQueue(const ServerRequest& req, ServerResponse& resp);
  void HandleBroadcast(const ServerRequest& req, ServerResponse& resp);

  const std::string& selfURL() const { return selfURL_; }

 private:
  // Acknowledgements (posted without mu).
  void postAck(ForgejoCommenter& commenter, const wakeupEvent& evt, const std::string& body,
               const char* failLine) const;
  void postPickUpAck(const std::string& slot, const std::string& intent, const wakeupEvent& evt,
                     const char* failLine) const;
  void postFollowUpAck(const std::string& slot, const std::string& intent, const wakeupEvent& evt) const;
  void postQueuedAck(const wakeupEvent& evt) const;
  void postQueueUpdateAck(const std::string& intent, const wakeupEvent& evt) const;
  void postQueueFullAck(const wakeupEvent& evt) const;
  void postStopAck(const wakeupEvent& evt) const;

  // Whether the sender of a /claude request or stop, or of a chat request,
  // may hand work to the agents; a refusal is logged. Called without mu.
  bool commenterAllowed(const wakeupEvent& evt, bool stop);
  bool chatSenderAllowed(const wakeupEvent& evt) const;

  // Marks a change to the slots or the queue; mu held.
  void changed() { version_.fetch_add(1); }

  // Slot lookups.
  slotState* findSlot(const std::string& name) REQUIRES(mu_);
  // Applies `change` to the named slot under mu, then saves; answers 404
  // "unknown slot" and returns false when no slot has that name.
  bool changeSlot(const std::string& name, ServerResponse& resp,
                  const std::function<void(slotState&)>& change) EXCLUDES(mu_);
  std::vector<slotState*> slotsInOrder() REQUIRES(mu_);
  // True while a drain hands out the work `k`.
  bool handingOut(const WorkKey& k) REQUIRES(mu_);
  // Waits until no drain hands out `k` (a follow-up or stop for it acts on
  // the outcome), or the stop began.
  void awaitHandout(MutexLock& lock, const WorkKey& k) REQUIRES(mu_);
  // Drops a queued entry for `k`: the work has just been handed out.
  void unqueue(const WorkKey& k) REQUIRES(mu_);
  // One issue in at most one slot, once in the queue; a broken rule ends
  // the process rather than run on with two agents on one issue.
  void checkInvariants() REQUIRES(mu_);

  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  TaskGroup& tasks_;
  const std::shared_ptr<SlotGateway> gateway_;
  const Clock clock_;
  const std::size_t maxQueue_;
  const std::string stateFile_;
  std::shared_ptr<CommenterAuthorizer> commenters_;  // set before serving
  std::set<std::string> matrixUsers_;                // set before serving

  Mutex saveMu_ ACQUIRED_BEFORE(mu_);    // one state-file write at a time
  Mutex mu_;                             // guards slots_ and queue_
  std::condition_variable handoutDone_;  // a drain's handout ended (with mu_)
  // Every change to the model bumps version_ (with mu_ held); savedVersion_
  // (guarded by saveMu_) is the version the file durably holds, -1 before
  // the first write.
  std::atomic<int64_t> version_{0};
  int64_t savedVersion_ GUARDED_BY(saveMu_) = -1;
  // The last /slots answer and the version it shows.
  std::shared_ptr<const std::string> slotsAnswer_ GUARDED_BY(mu_);
  int64_t slotsAnswerVersion_ GUARDED_BY(mu_) = -1;

  std::map<std::string, slotState> slots_ GUARDED_BY(mu_);
  std::vector<std::string> order_;             // slot names in configuration order; fixed
  std::map<std::string, SlotConfig> configs_;  // by name; fixed, read without mu_
  std::deque<queuedWork> queue_ GUARDED_BY(mu_);
};

// The one way to make a dispatcher.
std::shared_ptr<Dispatcher> NewDispatcher(Dispatcher::Options opts);

}  // namespace fenno
