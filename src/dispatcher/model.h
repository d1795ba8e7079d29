#pragma once
// The dispatcher service around the routing core: the routing task that owns
// the core, the inbox it reads, the snapshot it publishes, the poster of
// acknowledgements and the HTTP routes. Threads and locks are described at
// the top of dispatcher/commands.cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "dispatcher/authorize.h"
#include "dispatcher/commenter.h"
#include "dispatcher/core.h"
#include "dispatcher/decision.h"
#include "dispatcher/event_queue.h"
#include "dispatcher/slots.h"
#include "dispatcher/snapshot.h"
#include "dispatcher/sweeper.h"
#include "net/http_server.h"
#include "os/task_group.h"

namespace fenno {

// One route of the control interface: exact path, method ("" = any), and
// one of the two handlers.
struct Route {
  std::string path;
  std::string method;
  Handler handler;
  std::size_t maxBody = 0;
  bool onLoop = false;  // never blocks: may answer on the server's event loop
  // Hands an event to the routing task on the event loop and answers when
  // it is decided, holding no thread meanwhile. Set instead of `handler`.
  DeferredHandler deferred;
};

// The most a control route reads; a longer body is answered 413.
inline constexpr std::size_t maxControlBody = 65536;

// What became of one acknowledgement: posted; failed (posted again later);
// refused by Forgejo for good, or given up because too many were owed
// (neither posted again).
enum class AckOutcome { posted, failed, refused, dropped };
// "posted", "failed", "refused", "dropped".
const char* ackOutcomeName(AckOutcome o);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  struct Options {
    std::string repo;
    std::string selfURL;
    std::string relayURL;
    std::string matrixBotToken;
    std::vector<SlotConfig> slots;
    std::shared_ptr<ForgejoCommenter> commenter;
    // Path of the state file; empty turns persistence off (unless `store`).
    std::string stateFile;
    // The state file itself; default: the file at stateFile.
    std::shared_ptr<StateStore> store;
    // Runs the routing task and the acknowledgement poster; its stop ends
    // every outbound call. Must outlive the dispatcher's last task. Required.
    TaskGroup* tasks = nullptr;
    // The slots' listeners; default: over HTTP, stopped with `tasks`.
    std::shared_ptr<SlotGateway> gateway;
    // The time of assignments; default: the local clock.
    Clock clock;
    // How long a slot may hold work (probes, lost slots, job deadline).
    LeaseRules leases;
    // Most requests the queue holds; one more is refused with a comment.
    std::size_t maxQueue = 1000;
    // Most requests from outside that wait for their decision; one more is
    // answered 503 with Retry-After.
    std::size_t maxBacklog = 1000;
    // Told of every decision, in order, on the routing task; must not block.
    std::vector<std::shared_ptr<DecisionObserver>> observers;
    // Most acknowledgements owed at once; the oldest beyond are given up.
    std::size_t maxOwedAcks = 1000;
    // How often owed acknowledgements whose wait after a failed post is
    // over are posted again.
    std::chrono::milliseconds ackRetryTick{std::chrono::seconds(1)};
    // Told what became of each acknowledgement; may be empty.
    std::function<void(AckOutcome)> onAck;
    // A rule of the model failed at run time: the service must stop. Called
    // once, on the routing task. Default: log only.
    std::function<void(const Error&)> onFatal;
  };
  // Use NewDispatcher: the dispatcher's tasks need a shared owner.
  explicit Dispatcher(Options opts);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Set up before start().
  // Who may hand work to the agents. A null authorizer and an empty list
  // let everyone in.
  void restrictSenders(std::shared_ptr<CommenterAuthorizer> commenters, std::set<std::string> matrixUsers);
  void addObserver(std::shared_ptr<DecisionObserver> observer);
  // Reads Forgejo before an issue_comment record is decided, so the record
  // only rings the bell. Set before the server serves.
  void setSweeper(std::shared_ptr<Sweeper> sweeper) { sweeper_ = std::move(sweeper); }
  // Reads the state file; without one, asks the slots' listeners what
  // they work on.
  void load();
  // Starts the routing task and the acknowledgement poster, and queues the
  // first drain (restored work goes out at once).
  void start();
  // The first step of the stop: from here on nothing new is taken (answered
  // 503 with Retry-After); events not yet begun are answered 503; the
  // decision under way ends with the outbound calls (the group's stop).
  void beginStop();
  bool stopping() const { return stopping_.load(); }

  // Hands an event to the routing task; `reply` hears the answer once, also
  // when the event is refused.
  void submit(Event e, Reply reply);
  // The same, waiting for the answer.
  Answer decide(Event e);
  // A drain on the timer (skipped while one waits).
  void requestDrain();
  // Requests from outside waiting for their decision.
  std::size_t backlog() const { return inbox_.waiting(); }

  // The model after the latest decision; never null after construction.
  std::shared_ptr<const Snapshot> snapshot() const EXCLUDES(snapMu_);

  // Outbound calls shared by the routing, broadcasts and the acknowledgements.
  Error verifySlotIdentity(const SlotConfig& slot) const;
  Delivery postToSlot(const SlotConfig& slot, const std::string& message) const;
  ForgejoCommenter& commenterForSlot(const std::string& name) const;

  // What a request asks for: the event to decide, or the answer that
  // refuses it at once (bad method, body or JSON).
  using Parsed = std::variant<Event, ServerResponse>;

  // Intake.
  void HandleWakeup(const ServerRequest& req, ServerResponse& resp);
  Parsed parseWakeup(const ServerRequest& req) const;
  // The Matrix sync loop's message callback.
  // `eventId`, when known, is the request's id: a message handed on again
  // after a restart runs once.
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body,
                       const std::string& eventId = {});

  // Control endpoints.
  std::vector<Route> Router();
  void HandleSlotFree(const ServerRequest& req, ServerResponse& resp);
  void HandleSlotOpenedPR(const ServerRequest& req, ServerResponse& resp);
  Parsed parseSlotFree(const ServerRequest& req) const;
  Parsed parseSlotOpenedPR(const ServerRequest& req) const;
  void HandleSlots(const ServerRequest& req, ServerResponse& resp);
  void HandleQueue(const ServerRequest& req, ServerResponse& resp);
  void HandleBroadcast(const ServerRequest& req, ServerResponse& resp);

  const std::string& selfURL() const { return selfURL_; }

 private:
  struct AckJob {
    std::vector<Ack> acks;
    Answer answer;
    Reply reply;
  };

  // Answers `req` once it is decided: on the caller's thread (waiting) or
  // through `reply` (not waiting).
  void answer(const Parsed& p, ServerResponse& resp);
  void answerLater(Parsed p, DeferredReply reply);
  // An issue_comment record: a sweep goes first.
  static bool ringsTheBell(const Parsed& p);
  void routingLoop();
  void ackLoop();
  void publish() EXCLUDES(snapMu_);
  AckOutcome postAck(const Ack& ack) const;
  void fatal(const Error& err);
  std::vector<std::pair<std::string, Result<SlotReport>>> askSlotsForWork() const;

  std::shared_ptr<Sweeper> sweeper_;  // fixed before serving
  bool chatRestricted_ = false;       // a Matrix allow-list is set; fixed before serving
  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;  // fixed at construction
  TaskGroup& tasks_;
  const std::shared_ptr<SlotGateway> gateway_;
  const std::shared_ptr<StateStore> store_;
  const Clock clock_;
  const std::size_t maxQueue_;
  std::function<void(const Error&)> onFatal_;
  std::vector<std::shared_ptr<DecisionObserver>> observers_;  // fixed once started
  const std::function<void(AckOutcome)> onAck_;
  const std::chrono::milliseconds ackRetryTick_;

  // Set up before start(), then owned by the routing task alone.
  RoutingCore::Config coreConfig_;
  std::unique_ptr<RoutingCore> core_;
  int64_t publishedQueueVersion_ = -1;  // routing task

  EventQueue inbox_;
  std::atomic<bool> stopping_{false};

  mutable Mutex snapMu_;  // guards only the pointer: taken for a copy, never across work
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(snapMu_);

  Mutex ackMu_;  // guards the poster's queue
  std::condition_variable ackCv_;
  std::deque<AckJob> acks_ GUARDED_BY(ackMu_);
  bool acksClosed_ GUARDED_BY(ackMu_) = false;
};

// An event's answer as the HTTP answer: plain text unless an empty 200.
void writeAnswer(const Answer& a, ServerResponse& resp);

// The one way to make a dispatcher.
std::shared_ptr<Dispatcher> NewDispatcher(Dispatcher::Options opts);

}  // namespace fenno
