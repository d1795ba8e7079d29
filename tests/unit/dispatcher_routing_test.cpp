// The dispatcher's routing rules in-process: a recording fake stands in for
// the slots' listeners, the clock is fixed, and each case is (state, event)
// -> (state, deliveries, acknowledgements), decided by the routing core
// alone. Then the service around it: the stop, the backlog, the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "base/json.h"
#include "dispatcher/core.h"
#include "dispatcher/model.h"
#include "dispatcher/watch.h"
#include "os/files.h"

namespace fenno {
namespace {

using namespace std::chrono_literals;

// The dispatcher's options, the prepared state and the comment events share this repo, so the
// issue number alone tells work apart.
constexpr const char* kRepo = "o/r";

// Records every call; a slot's deliveries can be made to fail, or to wait
// until the test releases them.
class FakeSlotGateway : public SlotGateway {
 public:
  Error verifyIdentity(const SlotConfig& slot) override {
    std::lock_guard lock(mu_);
    // Nothing is recorded here, so a slot that fails its identity check leaves no trace in the
    // deliveries.
    if (identityFails_.count(slot.Name)) return makeError("identity mismatch");
    return {};
  }

  Delivery deliver(const SlotConfig& slot, const std::string& message) override {
    std::unique_lock lock(mu_);
    auto parsed = jsonParse(message);
    deliveries_.push_back(slot.Name + "<-" + jsonString(*parsed, "event") + "#" +
                          std::to_string(parsed->value("issue", int64_t{0})));
    if (blocked_.count(slot.Name)) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return blocked_.count(slot.Name) == 0; });
      --waiting_;
      // Released by the stop: the request went out, the answer never came.
      if (cut_) return Delivery::unknownWith(makeError("the request was cancelled"));
    }
    if (deliveryFails_.count(slot.Name)) return Delivery::refusedWith(makeError("slot returned HTTP 500: down"));
    if (deliveryUnknown_.count(slot.Name)) return Delivery::unknownWith(makeError("timed out"));
    return Delivery::ok();
  }

  void failIdentity(const std::string& slot) {
    std::lock_guard lock(mu_);
    identityFails_.insert(slot);
  }
  void failDeliveries(const std::string& slot, bool fail = true) {
    std::lock_guard lock(mu_);
    if (fail) {
      deliveryFails_.insert(slot);
    } else {
      deliveryFails_.erase(slot);
    }
  }
  void answerUnknown(const std::string& slot) {
    std::lock_guard lock(mu_);
    deliveryUnknown_.insert(slot);
  }
  // Ends every held delivery as the stop does.
  void cutAll() {
    std::lock_guard lock(mu_);
    cut_ = true;
    blocked_.clear();
    cv_.notify_all();
  }
  void block(const std::string& slot) {
    std::lock_guard lock(mu_);
    blocked_.insert(slot);
  }
  void release(const std::string& slot) {
    std::lock_guard lock(mu_);
    blocked_.erase(slot);
    cv_.notify_all();
  }
  // Waits until a delivery is held by block().
  bool awaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  std::vector<std::string> deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    deliveries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> identityFails_, deliveryFails_, deliveryUnknown_, blocked_;
  int waiting_ = 0;
  bool cut_ = false;
  std::vector<std::string> deliveries_;
};

// Records acknowledgements by what they say; answers each with an HTTP
// status when told to (0: no answer).
class RecordingCommenter : public ForgejoCommenter {
 public:
  PostOutcome PostComment(const std::string&, int64_t issue, const std::string& body) override {
    std::lock_guard lock(mu_);
    ++tries_;
    if (failWith_) {
      if (*failWith_ == 0) return {makeError("connection refused")};
      return {makeError("Forgejo returned HTTP " + std::to_string(*failWith_)), *failWith_};
    }
    acks_.push_back("#" + std::to_string(issue) + " " + kind(body));
    return {};
  }
  void failWith(std::optional<int> status) {
    std::lock_guard lock(mu_);
    failWith_ = status;
  }
  int tries() const {
    std::lock_guard lock(mu_);
    return tries_;
  }
  std::vector<std::string> acks() const {
    std::lock_guard lock(mu_);
    auto out = acks_;
    std::sort(out.begin(), out.end());  // drains acknowledge on their own thread
    return out;
  }

 private:
  static std::string kind(const std::string& body) {
    const std::pair<const char*, const char*> kinds[] = {
        {"Picked up by **", "pickup"}, {"received your follow-up", "followup"}, {"has been queued", "queued"},
        {"already queued", "updated"}, {"the queue is full", "full"},           {"Stopping work", "stop"},
    };
    for (const auto& [text, name] : kinds) {
      if (body.find(text) == std::string::npos) continue;
      std::string out = name;
      // The slot named in bold, if any.
      auto open = body.find("**");
      auto close = open == std::string::npos ? open : body.find("**", open + 2);
      if (close != std::string::npos) out += "(" + body.substr(open + 2, close - open - 2) + ")";
      return out;
    }
    return "?" + body;
  }
  mutable std::mutex mu_;
  std::vector<std::string> acks_;
  std::optional<int> failWith_;
  int tries_ = 0;
};

// The state file in memory.
class MemoryStore : public StateStore {
 public:
  Result<std::string> read() override {
    std::lock_guard lock(mu_);
    if (!has_) return pathError("open", "state.json", ENOENT);
    return bytes_;
  }
  Error write(const std::string& bytes) override {
    std::lock_guard lock(mu_);
    if (failWrites_) return makeError("write failed: no space left on device");
    bytes_ = bytes;
    has_ = true;
    ++writes_;
    return {};
  }
  void put(const std::string& bytes) {
    std::lock_guard lock(mu_);
    bytes_ = bytes;
    has_ = true;
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void failWrites(bool fail = true) {
    std::lock_guard lock(mu_);
    failWrites_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::string bytes_;
  bool has_ = false;
  bool failWrites_ = false;
  int writes_ = 0;
};

// The state file's document for busy slots ({"s1", 3}: s1 works on o/r#3;
// issue -1: chat work) and queued issues.
std::string stateDoc(const std::map<std::string, int64_t>& busy, const std::vector<int64_t>& queued) {
  Json slots = Json::object();
  for (const auto& [name, issue] : busy) {
    Json s = Json::object();
    s["status"] = "busy";
    if (issue > 0) {
      s["assigned_issue"] = issue;
      s["assigned_repo"] = kRepo;
    }
    slots[name] = s;
  }
  Json queue = Json::array();
  for (int64_t issue : queued)
    queue.push_back({{"evt", {{"event", "issue_comment"}, {"repo", kRepo}, {"issue", issue}}}, {"intent", "old"}});
  return jsonEncode(Json{{"slots", slots}, {"queue", queue}});
}

Json commentJson(int64_t issue, const std::string& text) {
  return {{"event", "issue_comment"}, {"repo", kRepo}, {"issue", issue}, {"comment", text}};
}
Event commentEvent(int64_t issue, const std::string& text) {
  return RequestArrived{*wakeupEventFromJson(commentJson(issue, text))};
}

// "s1=3 s2=- | q=4,5": who works on which issue ("chat" for chat work), and
// the queue.
std::string describe(const std::vector<slotState>& slots, const std::deque<queuedWork>& queue) {
  std::string out;
  for (const slotState& s : slots) {
    std::string who = "-";
    if (s.Status == SlotStatus::busy) who = s.AssignedIssue == 0 ? "chat" : std::to_string(s.AssignedIssue);
    out += s.Config.Name + "=" + who + " ";
  }
  out += "| q=";
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(queue[i].Evt.Issue);
  }
  return out;
}

// The routing core with slots s1 and s2 and the fakes, driven as the
// routing task drives it: each event's drains run right after it.
struct Rig {
  explicit Rig(std::size_t maxQueue = 1000) {
    RoutingCore::Config c;
    c.selfURL = "http://192.0.2.1:1";
    c.slots = {{"s1", "http://s1", ""}, {"s2", "http://s2", ""}};
    c.maxQueue = maxQueue;
    core = std::make_unique<RoutingCore>(
        std::move(c), RoutingCore::Ports{gateway.get(), &store, [] { return Time{}; }, [](std::string_view) {}});
  }

  void given(const std::map<std::string, int64_t>& busy, const std::vector<int64_t>& queued) {
    store.put(stateDoc(busy, queued));
    core->load();
    gateway->clear();
  }

  Answer run(const Event& e) {
    Effects fx = core->handle(e);
    EXPECT_FALSE(fx.broken) << fx.broken.message();
    for (const Ack& a : fx.acks) (void)commenter->PostComment(a.repo, a.issue, a.slot.empty() ? a.body : a.body);
    for (int i = 0; i < fx.drains; ++i) run(DrainTick{});
    return fx.answer;
  }
  void onComment(int64_t issue, const std::string& text) { last = run(commentEvent(issue, text)); }
  void onChat(const std::string& text) {
    wakeupEvent evt;
    evt.Event = "matrix_message";
    evt.User = "@alice:hs";
    evt.Comment = text;
    evt.MatrixRoomID = "!room:hs";
    run(RequestArrived{evt});
  }
  void slotFree(const std::string& name) { last = run(SlotFreed{name}); }

  std::string state() const {
    std::vector<slotState> slots;
    for (const auto& [name, s] : core->slots()) slots.push_back(s);
    return describe(slots, core->queue());
  }

  MemoryStore store;
  std::shared_ptr<FakeSlotGateway> gateway = std::make_shared<FakeSlotGateway>();
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  std::unique_ptr<RoutingCore> core;
  Answer last;
};

struct RoutingCase {
  const char* name;
  std::map<std::string, int64_t> busy;
  std::vector<int64_t> queued;
  std::function<void(Rig&)> setup;  // scripted failures
  std::function<void(Rig&)> event;
  const char* state;
  std::vector<std::string> deliveries;
  std::vector<std::string> acks;
  std::size_t maxQueue = 1000;
  int status = 200;
};

TEST(DispatcherRouting, Table) {
  auto comment = [](int64_t issue, const char* text) { return [=](Rig& r) { r.onComment(issue, text); }; };
  auto none = [](Rig&) {};
  const RoutingCase cases[] = {
      {"first free slot takes new work",
       {},
       {},
       none,
       comment(3, "/claude fix it"),
       "s1=3 s2=- | q=",
       {"s1<-dispatch#3"},
       {"#3 pickup(s1)"}},
      {"follow-up goes to the slot on the issue",
       {{"s2", 3}},
       {},
       none,
       comment(3, "/claude more"),
       "s1=- s2=3 | q=",
       {"s2<-dispatch#3"},
       {"#3 followup(s2)"}},
      {"a slot failing its identity check is passed over",
       {},
       {},
       [](Rig& r) { r.gateway->failIdentity("s1"); },
       comment(3, "/claude x"),
       "s1=- s2=3 | q=",
       {"s2<-dispatch#3"},
       {"#3 pickup(s2)"}},
      {"an unreachable slot is passed over",
       {},
       {},
       [](Rig& r) { r.gateway->failDeliveries("s1"); },
       comment(3, "/claude x"),
       "s1=- s2=3 | q=",
       {"s1<-dispatch#3", "s2<-dispatch#3"},
       {"#3 pickup(s2)"}},
      {"all busy: queued",
       {{"s1", 1}, {"s2", 2}},
       {},
       none,
       comment(3, "/claude x"),
       "s1=1 s2=2 | q=3",
       {},
       {"#3 queued"}},
      {"queued twice: the entry is updated",
       {{"s1", 1}, {"s2", 2}},
       {3},
       none,
       comment(3, "/claude y"),
       "s1=1 s2=2 | q=3",
       {},
       {"#3 updated"}},
      {"queue full: refused, nothing lost",
       {{"s1", 1}, {"s2", 2}},
       {4},
       none,
       comment(3, "/claude x"),
       "s1=1 s2=2 | q=4",
       {},
       {"#3 full"},
       1},
      {"queue full still updates a queued entry",
       {{"s1", 1}, {"s2", 2}},
       {3},
       none,
       comment(3, "/claude y"),
       "s1=1 s2=2 | q=3",
       {},
       {"#3 updated"},
       1},
      {"new work for a queued issue takes a free slot and leaves the queue",
       {{"s1", 1}},
       {3},
       none,
       comment(3, "/claude y"),
       "s1=1 s2=3 | q=",
       {"s2<-dispatch#3"},
       {"#3 pickup(s2)"}},
      {"stop frees the slot and drains the queue into it",
       {{"s1", 1}, {"s2", 2}},
       {3},
       none,
       comment(1, "/claude stop"),
       "s1=3 s2=2 | q=",
       {"s1<-stop#1", "s1<-dispatch#3"},
       {"#1 stop", "#3 pickup(s1)"}},
      {"stop with no slot on the issue changes nothing",
       {{"s1", 1}},
       {},
       none,
       comment(9, "/claude stop"),
       "s1=1 s2=- | q=",
       {},
       {"#9 stop"}},
      {"stop on a queued issue takes it out of the queue",
       {{"s1", 1}, {"s2", 2}},
       {3, 4},
       none,
       comment(3, "/claude stop"),
       "s1=1 s2=2 | q=4",
       {},
       {"#3 stop"}},
      {"slot free drains the oldest item",
       {{"s1", 1}, {"s2", 2}},
       {3, 4},
       none,
       [](Rig& r) { r.slotFree("s2"); },
       "s1=1 s2=3 | q=4",
       {"s2<-dispatch#3"},
       {"#3 pickup(s2)"}},
      {"failed drain keeps the item at the head",
       {{"s1", 1}, {"s2", 2}},
       {3, 4},
       [](Rig& r) { r.gateway->failDeliveries("s2"); },
       [](Rig& r) { r.slotFree("s2"); },
       "s1=1 s2=- | q=3,4",
       {"s2<-dispatch#3"},
       {}},
      {"chat work shares one key: a follow-up goes to its slot",
       {{"s2", -1}},
       {},
       none,
       [](Rig& r) { r.onChat("more"); },
       "s1=- s2=chat | q=",
       {"s2<-dispatch#0"},
       {}},
      // The slot may have it: it is busy with it, and a follow-up goes there.
      {"a hand-out whose answer never came counts as made",
       {},
       {},
       [](Rig& r) { r.gateway->answerUnknown("s1"); },
       comment(3, "/claude x"),
       "s1=3 s2=- | q=",
       {"s1<-dispatch#3"},
       {"#3 pickup(s1)"}},
      {"a drain whose answer never came counts as made",
       {{"s1", 1}, {"s2", 2}},
       {3},
       [](Rig& r) { r.gateway->answerUnknown("s2"); },
       [](Rig& r) { r.slotFree("s2"); },
       "s1=1 s2=3 | q=",
       {"s2<-dispatch#3"},
       {"#3 pickup(s2)"}},
      // A 200 would tell the sender that somebody has the work.
      {"the slot on the issue refuses the follow-up: 503, nothing changes",
       {{"s1", 3}},
       {},
       [](Rig& r) { r.gateway->failDeliveries("s1"); },
       comment(3, "/claude more"),
       "s1=3 s2=- | q=",
       {"s1<-dispatch#3"},
       {},
       1000,
       503},
      {"the pull request's slot fails its check: 503, not queued",
       {},
       {},
       [](Rig& r) {
         r.run(PROpened{"s2", 57});
         r.gateway->failIdentity("s2");
       },
       comment(57, "/claude review"),
       "s1=- s2=- | q=",
       {},
       {},
       1000,
       503},
      // A hand-out is saved before it is sent: with the disk failing nothing
      // goes out, and the queued request is not durable either.
      {"a decision that can't be saved is answered 503",
       {},
       {},
       [](Rig& r) { r.store.failWrites(); },
       comment(3, "/claude x"),
       "s1=- s2=- | q=3",
       {},
       {"#3 queued"},
       1000,
       503},
      // Such a file used to stop every start at the first drain.
      {"a file with an issue both assigned and queued: the queued copy goes",
       {{"s1", 3}},
       {3, 4},
       none,
       [](Rig& r) { r.slotFree("s2"); },
       "s1=3 s2=4 | q=",
       {"s2<-dispatch#4"},
       {"#4 pickup(s2)"}},
      {"report for a slot nobody configured: 404",
       {},
       {},
       none,
       [](Rig& r) { r.slotFree("s9"); },
       "s1=- s2=- | q=",
       {},
       {},
       1000,
       404},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.maxQueue);
    r.given(c.busy, c.queued);
    c.setup(r);
    c.event(r);
    EXPECT_EQ(r.last.status, c.status);
    EXPECT_EQ(r.state(), c.state);
    EXPECT_EQ(r.gateway->deliveries(), c.deliveries);
    auto acks = c.acks;
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(r.commenter->acks(), acks);
  }
}

// A change the disk refused stays owed: every later event saves again (the
// ack-retry tick too, so the file heals without traffic) and is answered
// 503 until a save works. One line when saves fail, one when they work.
TEST(DispatcherRouting, AFailedSaveIsTriedAgainUntilItWorks) {
  Rig r;
  r.given({{"s1", 3}}, {});
  std::vector<std::string> saveLines;
  auto handle = [&](const Event& e) {
    Effects fx = r.core->handle(e);
    for (const std::string& l : fx.logLines)
      if (l.starts_with("dispatcher: save:")) saveLines.push_back(l);
    return fx.answer.status;
  };
  auto stored = [&] { return (*jsonParse(r.store.bytes()))["slots"]["s1"]["status"]; };

  r.store.failWrites();
  EXPECT_EQ(handle(SlotFreed{"s1"}), 503);
  EXPECT_EQ(handle(SlotFreed{"s1"}), 503) << "the sender's retry: nothing left to change, nothing saved";
  EXPECT_EQ(handle(AckRetryTick{}), 503);
  EXPECT_EQ(stored(), "busy");

  r.store.failWrites(false);
  handle(AckRetryTick{});
  EXPECT_EQ(stored(), "free");
  EXPECT_EQ(handle(SlotFreed{"s1"}), 200);
  const int writes = r.store.writes();
  handle(AckRetryTick{});
  EXPECT_EQ(r.store.writes(), writes) << "all on the disk: nothing to save again";
  EXPECT_EQ(saveLines, (std::vector<std::string>{"dispatcher: save: write failed: no space left on device",
                                                 "dispatcher: save: the state file holds every change again"}));
}

// The service around the core, with its routing task.
struct Service {
  // `tune` changes the options last.
  explicit Service(std::size_t maxBacklog = 1000, const std::function<void(Dispatcher::Options&)>& tune = {}) {
    Dispatcher::Options o;
    o.repo = kRepo;
    o.selfURL = "http://192.0.2.1:1";
    o.slots = {{"s1", "http://s1", ""}, {"s2", "http://s2", ""}};
    o.commenter = commenter;
    o.store = store;
    o.tasks = &tasks;
    o.gateway = gateway;
    o.clock = [this] { return Time::fromUnixMilli(nowMs.load()); };
    o.ackRetryTick = 1ms;
    o.maxBacklog = maxBacklog;
    o.observers = {observer};
    if (tune) tune(o);
    d = NewDispatcher(std::move(o));
  }
  ~Service() {
    gateway->cutAll();
    tasks.stop();
    tasks.waitIdle();
  }
  std::future<Answer> send(Event e) {
    return std::async(std::launch::async, [this, e = std::move(e)]() mutable { return d->decide(std::move(e)); });
  }

  struct Recorder : DecisionObserver {
    void onDecision(const Decision& dec) override {
      std::lock_guard lock(mu);
      seen.push_back(std::string(decisionOutcomeName(dec.outcome)) + "#" + std::to_string(dec.issue));
    }
    std::vector<std::string> all() {
      std::lock_guard lock(mu);
      return seen;
    }
    std::mutex mu;
    std::vector<std::string> seen;
  };

  std::atomic<int64_t> nowMs{0};
  TaskGroup tasks;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeSlotGateway> gateway = std::make_shared<FakeSlotGateway>();
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  std::shared_ptr<Recorder> observer = std::make_shared<Recorder>();
  std::shared_ptr<Dispatcher> d;
};

std::string snapshotState(const Dispatcher& d) {
  auto snap = d.snapshot();
  return describe(snap->slots, *snap->queue);
}

// While a decision waits on a slot, the reads answer from the last
// snapshot, and reports queue up behind it in arrival order.
TEST(DispatcherService, ReadsNeverWaitAndReportsKeepTheirTurn) {
  Service s;
  s.d->start();
  s.gateway->block("s1");
  auto first = s.send(commentEvent(3, "/claude x"));
  ASSERT_TRUE(s.gateway->awaitHeld());
  EXPECT_EQ(snapshotState(*s.d), "s1=- s2=- | q=");
  ServerRequest get;
  ServerResponse slots;
  s.d->HandleSlots(get, slots);
  EXPECT_EQ(slots.status, 200);
  auto free = s.send(SlotFreed{"s1"});  // waits for issue 3's decision
  while (s.d->backlog() < 1) std::this_thread::yield();
  auto second = s.send(commentEvent(4, "/claude y"));
  while (s.d->backlog() < 2) std::this_thread::yield();
  s.gateway->release("s1");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(free.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  s.tasks.stop();
  s.tasks.waitIdle();
  // 3 went to s1, s1 was freed, 4 took s1 again.
  EXPECT_EQ(snapshotState(*s.d), "s1=4 s2=- | q=");
  EXPECT_EQ(s.observer->all(), (std::vector<std::string>{"assigned#3", "freed#3", "assigned#4"}));
}

// Beyond the backlog the sender hears 503 at once, and nothing is lost of
// what was taken.
TEST(DispatcherService, BacklogIsBounded) {
  Service s(2);
  s.d->start();
  s.gateway->block("s1");
  auto held = s.send(commentEvent(1, "/claude a"));
  ASSERT_TRUE(s.gateway->awaitHeld());
  auto w1 = s.send(commentEvent(2, "/claude b"));
  while (s.d->backlog() < 1) std::this_thread::yield();
  auto w2 = s.send(commentEvent(3, "/claude c"));
  while (s.d->backlog() < 2) std::this_thread::yield();
  Answer over = s.d->decide(commentEvent(4, "/claude d"));
  EXPECT_EQ(over.status, 503);
  EXPECT_GT(over.retryAfterSeconds, 0);
  s.gateway->release("s1");
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(w1.get().status, 200);
  EXPECT_EQ(w2.get().status, 200);
}

// The stop: the decision under way ends with its calls and counts as
// handed out (saved); what waits and what comes later hears 503.
TEST(DispatcherService, StopAnswersHonestly) {
  Service s;
  s.d->start();
  s.gateway->block("s1");
  auto inFlight = s.send(commentEvent(3, "/claude x"));
  ASSERT_TRUE(s.gateway->awaitHeld());
  auto waiting = s.send(commentEvent(4, "/claude y"));
  while (s.d->backlog() < 1) std::this_thread::yield();
  s.d->beginStop();
  EXPECT_EQ(waiting.get().status, 503);
  EXPECT_EQ(s.d->decide(commentEvent(5, "/claude z")).status, 503);
  s.tasks.stop();
  s.gateway->cutAll();  // as the group's stop does to the client
  EXPECT_EQ(inFlight.get().status, 200);
  s.tasks.waitIdle();
  auto saved = jsonParse(s.store->bytes());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["slots"]["s1"]["status"], "busy");
  EXPECT_EQ((*saved)["slots"]["s1"]["assigned_issue"], 3);
  EXPECT_TRUE(s.commenter->acks().empty());
}

// The status page tells how long each queued request has waited: work that
// comes back to the queue (its slot was lost) waits from its return, not
// from when it waited before.
TEST(DispatcherService, WorkBackInTheQueueWaitsFromItsReturn) {
  std::shared_ptr<DispatcherWatch> watch;
  Service s(1000, [&watch](Dispatcher::Options& o) {
    o.leases.probes = true;
    o.leases.lostAfter = 0ms;  // lost at its first failed probe
    auto opened = DispatcherWatch::open({kRepo, "", "", o.clock});
    ASSERT_TRUE(opened.ok());
    watch = *opened;
    o.observers.push_back(watch);
  });
  ASSERT_NE(watch, nullptr);
  watch->watch(s.d);
  s.d->start();
  s.nowMs = 1'000'000;
  for (int64_t issue : {1, 2, 3}) ASSERT_EQ(s.d->decide(commentEvent(issue, "/claude x")).status, 200);
  ASSERT_EQ(s.d->decide(SlotFreed{"s1"}).status, 200);
  s.d->decide(DrainTick{});  // behind the drain that hands 3 to s1
  int64_t assignment = 0;
  const auto snap = s.d->snapshot();
  for (const slotState& slot : snap->slots)
    if (slot.Config.Name == "s1" && slot.AssignedIssue == 3) assignment = slot.Assignment;
  ASSERT_NE(assignment, 0);
  s.nowMs = 5'000'000;
  s.d->decide(LeaseCheck{{{"s1", assignment, false, "healthz unreachable: connection refused"}}});
  StatusView v = watch->view();
  ASSERT_EQ(v.queue.size(), 1u);
  EXPECT_EQ(v.queue[0].issue, 3);
  EXPECT_EQ(v.queue[0].since.unixSec, 5000);
}

// Every document the core writes, in order: a crash may come after any one.
class HistoryStore : public MemoryStore {
 public:
  Error write(const std::string& bytes) override {
    if (Error err = MemoryStore::write(bytes)) return err;
    history.push_back(bytes);
    return {};
  }
  std::vector<std::string> history;
};

// The pick-up comment is owed from the hand-out's own save until it is
// posted, so that a crash between the delivery and the comment leaves it
// owed.
TEST(DispatcherRouting, PickUpsAreOwedUntilPosted) {
  struct Case {
    const char* name;
    std::map<std::string, int64_t> busy;
    std::vector<int64_t> queued;
    std::function<void(Rig&)> setup;
    Event event;
    std::vector<std::string> owed;  // "slot#issue" in the hand-out's save
  };
  const Case cases[] = {
      {"new work", {}, {}, [](Rig&) {}, commentEvent(3, "/claude fix it"), {"s1#3"}},
      {"a drain", {{"s1", 1}}, {3}, [](Rig&) {}, DrainTick{}, {"s2#3"}},
      {"an unknown outcome",
       {},
       {},
       [](Rig& r) { r.gateway->answerUnknown("s1"); },
       commentEvent(3, "/claude x"),
       {"s1#3"}},
  };
  auto owedIn = [](const std::string& doc) {
    std::vector<std::string> out;
    Json j = *jsonParse(doc);
    if (!j.contains("owed_acks")) return out;
    for (const Json& a : j["owed_acks"])
      out.push_back(a["slot"].get<std::string>() + "#" + std::to_string(a["issue"].get<int64_t>()));
    return out;
  };
  auto twoSlots = [] {
    RoutingCore::Config cfg;
    cfg.selfURL = "http://192.0.2.1:1";
    cfg.slots = {{"s1", "http://s1", ""}, {"s2", "http://s2", ""}};
    return cfg;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.given(c.busy, c.queued);
    HistoryStore store;
    store.put(r.store.bytes());
    r.core = std::make_unique<RoutingCore>(
        twoSlots(), RoutingCore::Ports{r.gateway.get(), &store, [] { return Time{}; }, [](std::string_view) {}});
    r.core->load();
    c.setup(r);
    Effects fx = r.core->handle(c.event);
    ASSERT_FALSE(store.history.empty());
    EXPECT_EQ(owedIn(store.history.back()), c.owed) << "the decision's save";
    ASSERT_EQ(r.core->owedAcks().size(), c.owed.size());
    EXPECT_EQ(owedIn(store.history.front()), c.owed) << "the hand-out's own save";
    ASSERT_EQ(fx.acks.size(), 1u);
    EXPECT_EQ(fx.acks[0].id, r.core->owedAcks()[0].id);

    // Killed before the comment: the next start owes it still.
    RoutingCore restarted(
        twoSlots(), RoutingCore::Ports{r.gateway.get(), &store, [] { return Time{}; }, [](std::string_view) {}});
    store.put(store.history.front());
    restarted.load();
    ASSERT_EQ(restarted.owedAcks().size(), 1u);
    EXPECT_EQ(restarted.owedAcks()[0].body, fx.acks[0].body);
    EXPECT_EQ(restarted.owedAcks()[0].failPrefix, fx.acks[0].failPrefix);

    // Posted: the next save no longer has the key.
    Effects posted = restarted.handle(AckPosted{{fx.acks[0].id}});
    EXPECT_TRUE(posted.changed);
    EXPECT_TRUE(restarted.owedAcks().empty());
    EXPECT_EQ(store.bytes().find("owed_acks"), std::string::npos);
  }
}

// Each comment runs once, whether its record, a sweep or both bring it: a
// record that names its comment (as Forgejo's webhook does) is matched by
// id; one that doesn't, by what it says, and then the sweep tells identical
// comments apart. A request the core could not take (its slot refused it)
// is not marked handled, so that the sweep brings it again.
TEST(DispatcherRouting, EachCommentRunsOnceHoweverItCame) {
  // "r": a record without the comment's id; "r10": one naming comment 10;
  // "s10": comment 10 found by a sweep; "a10": the same with an
  // acknowledgement after it on its issue; "m10": chat message 10, as the
  // resumed chat loop hands it on; "down"/"up": s1 refuses messages.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int dispatches;  // messages with work for issue 1 that s1 took
  };
  const Case cases[] = {
      {"a named record, then its sweep", {"r10", "s10"}, 1},
      {"a sweep, then its named record", {"s10", "r10"}, 1},
      {"two identical comments, each by its named record", {"r10", "r11", "s10", "s11"}, 2},
      {"a record, its repeat, then the sweep", {"r", "r", "s10"}, 1},
      {"a record, then the sweep of it and of an identical one", {"r", "s10", "s11"}, 2},
      {"swept, then a late identical record twice", {"s10", "r", "r", "s10", "s11"}, 2},
      {"a follow-up its slot refused comes again with the sweep", {"s9", "down", "s10", "up", "s10"}, 2},
      {"a refused record is not taken for its comment", {"s9", "down", "r", "up", "s10"}, 2},
      {"a comment answered on Forgejo is not run", {"a10"}, 0},
      {"a record answered on Forgejo leaves no print for an identical comment", {"r", "a10", "a10", "s11"}, 2},
      {"two answered by one acknowledgement, then a late repeat of the record: not run", {"r", "a10", "a11", "r"}, 1},
      {"the same, and a new identical comment runs from the sweep", {"r", "a10", "a11", "r", "s12"}, 2},
      {"a chat message comes again: run once", {"m9", "m10", "m10"}, 2},
      {"a chat message its slot refused runs when it comes again", {"m9", "down", "m10", "up", "m10"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.given({}, {});
    int taken = 0;
    bool refusing = false;
    for (const std::string& step : c.steps) {
      if (step == "down" || step == "up") {
        refusing = step == "down";
        r.gateway->failDeliveries("s1", refusing);
        continue;
      }
      // Comment 9 begins the work; the others all say the same thing.
      wakeupEvent evt = *wakeupEventFromJson(commentJson(1, step == "s9" ? "/claude begin" : "/claude again"));
      evt.User = "alice";
      if (step[0] == 'm') {
        evt = wakeupEvent{};
        evt.Event = "matrix_message";
        evt.User = "@alice:hs";
        evt.Comment = "again";
        evt.MatrixRoomID = "!room:hs";
      }
      if (step.size() > 1) evt.Request = step.substr(1);
      r.gateway->clear();
      RequestArrived arrived{evt};
      arrived.answered = step[0] == 'a';
      r.run(arrived);
      if (refusing) continue;
      for (const std::string& d : r.gateway->deliveries())
        taken += d == "s1<-dispatch#1" || d == "s1<-dispatch#0" ? 1 : 0;
    }
    EXPECT_EQ(taken, c.dispatches);
  }
}

// A core on a clock the test moves, with leases (a slot is lost at its
// first failed probe; a job deadline of 10 s) and the slots s1 and s2.
struct LeaseRig {
  explicit LeaseRig(std::size_t maxQueue = 1000, std::size_t maxOwed = 1000) {
    store.put(stateDoc({}, {}));
    core = make(maxQueue, maxOwed);
  }
  std::unique_ptr<RoutingCore> make(std::size_t maxQueue = 1000, std::size_t maxOwed = 1000) {
    RoutingCore::Config c;
    c.selfURL = "http://192.0.2.1:1";
    c.slots = {{"s1", "http://s1", ""}, {"s2", "http://s2", ""}};
    c.maxQueue = maxQueue;
    c.maxOwedAcks = maxOwed;
    c.leases.probes = true;
    c.leases.lostAfter = 0ms;
    c.leases.jobDeadline = 10s;
    c.leases.jobDeadlineText = "10s";
    auto out = std::make_unique<RoutingCore>(
        std::move(c), RoutingCore::Ports{gateway.get(), &store, [this] { return Time::fromUnixMilli(nowMs); },
                                         [this](std::string_view l) { lines.emplace_back(l); }});
    out->load();
    return out;
  }
  Effects on(const Event& e) {
    Effects fx = core->handle(e);
    EXPECT_FALSE(fx.broken) << fx.broken.message();
    return fx;
  }
  // s1 and s2 busy with 1 and 2.
  void fill() {
    on(commentEvent(1, "/claude a"));
    on(commentEvent(2, "/claude b"));
    for (const Ack& a : core->owedAcks()) on(AckPosted{{a.id}});
  }

  int64_t nowMs = 1'000'000;
  MemoryStore store;
  std::shared_ptr<FakeSlotGateway> gateway = std::make_shared<FakeSlotGateway>();
  std::unique_ptr<RoutingCore> core;
  std::vector<std::string> lines;
};

// Every comment a decision posts is owed from that decision's save until
// it is posted, as the pick-up is: a start after a crash posts it again,
// with the same text, marker and log line.
TEST(DispatcherRouting, DecisionCommentsAreOwedInTheirSave) {
  struct Case {
    const char* name;
    std::function<Effects(LeaseRig&)> decide;
    const char* says;  // a piece of the one comment owed
    bool waiting = false;
    std::size_t maxQueue = 1000;
  };
  const Case cases[] = {
      {"queued",
       [](LeaseRig& r) {
         r.fill();
         return r.on(commentEvent(3, "/claude c"));
       },
       "has been queued", true},
      {"every slot refuses: queued, no pick-up",
       [](LeaseRig& r) {
         r.gateway->failDeliveries("s1");
         r.gateway->failDeliveries("s2");
         return r.on(commentEvent(3, "/claude c"));
       },
       "has been queued", true},
      {"queued intent updated",
       [](LeaseRig& r) {
         r.fill();
         Effects q = r.on(commentEvent(3, "/claude c"));
         r.on(AckPosted{{q.acks.at(0).id}});
         return r.on(commentEvent(3, "/claude d"));
       },
       "updated the intent to: d", true},
      {"queue full",
       [](LeaseRig& r) {
         r.fill();
         return r.on(commentEvent(3, "/claude c"));
       },
       "the queue is full", false, 0},
      {"follow-up",
       [](LeaseRig& r) {
         r.fill();
         return r.on(commentEvent(2, "/claude more"));
       },
       "**s2** received your follow-up: more"},
      {"stop",
       [](LeaseRig& r) {
         r.fill();
         return r.on(commentEvent(2, "/claude stop"));
       },
       "Stopping work"},
      {"seen late",
       [](LeaseRig& r) {
         RequestArrived late{*wakeupEventFromJson(commentJson(3, "/claude c")), "24h"};
         return r.on(late);
       },
       "more than 24h after it was posted"},
      {"slot lost",
       [](LeaseRig& r) {
         r.fill();
         const int64_t a = r.core->slots().at("s1").Assignment;
         return r.on(LeaseCheck{{SlotProbe{"s1", a, false, "connection refused"}}});
       },
       "**s1** stopped answering"},
      {"job deadline",
       [](LeaseRig& r) {
         r.fill();
         r.nowMs += 9500;
         r.on(LeaseCheck{});  // the reminder
         r.nowMs += 1000;
         r.core->handle(SlotFreed{"s2"});
         return r.on(LeaseCheck{});
       },
       "did not report done within the job deadline of 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseRig r(c.maxQueue);
    const int before = r.store.writes();
    Effects fx = c.decide(r);
    ASSERT_EQ(fx.acks.size(), 1u);
    const Ack& a = fx.acks[0];
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    EXPECT_EQ(a.waiting, c.waiting);
    ASSERT_GT(a.id, 0);
    ASSERT_GT(r.store.writes(), before);
    // Killed right after the decision: the next start owes it still.
    std::unique_ptr<RoutingCore> restarted = r.make(c.maxQueue);
    ASSERT_EQ(restarted->owedAcks().size(), 1u);
    const Ack& o = restarted->owedAcks()[0];
    EXPECT_EQ(o.id, a.id);
    EXPECT_EQ(o.body, a.body);
    EXPECT_EQ(o.failPrefix, a.failPrefix);
    EXPECT_EQ(o.waiting, a.waiting);
    EXPECT_EQ(o.slot, a.slot);
    Effects posted = restarted->handle(AckPosted{{a.id}});
    EXPECT_TRUE(posted.changed);
    EXPECT_EQ(r.store.bytes().find("owed_acks"), std::string::npos);
  }
}

// A failed post goes out again after 5 s, then after a wait that doubles up
// to 5 min, never while the poster still has it; beyond the bound the
// oldest owed comment gives way, with a log line.
TEST(DispatcherRouting, FailedAcksWaitLongerEachTimeAndTheOldestGiveWay) {
  LeaseRig r(1000, 2);
  r.fill();
  const int64_t id = r.on(commentEvent(3, "/claude c")).acks.at(0).id;
  auto tick = [&r] {
    std::vector<int64_t> ids;
    for (const Ack& a : r.on(AckRetryTick{}).acks) ids.push_back(a.id);
    return ids;
  };
  EXPECT_TRUE(tick().empty()) << "with the poster";
  const std::vector<int64_t> waits = {5, 10, 20, 40, 80, 160, 300, 300};
  for (int64_t wait : waits) {
    SCOPED_TRACE(wait);
    r.on(AckPosted{{}, {id}});
    r.nowMs += wait * 1000 - 1;
    EXPECT_TRUE(tick().empty());
    r.nowMs += 1;
    EXPECT_EQ(tick(), std::vector<int64_t>{id});
    EXPECT_TRUE(tick().empty()) << "with the poster again";
  }
  r.on(AckPosted{{id}});
  r.nowMs += 600'000;
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(r.core->owedAcks().empty());

  // The bound: three owed, two kept.
  Effects over;
  for (int64_t issue : {3, 4, 5}) {
    over = r.on(commentEvent(issue, "/claude x"));
    r.on(AckPosted{{}, {over.acks.at(0).id}});
  }
  std::vector<int64_t> issues;
  for (const Ack& a : r.core->owedAcks()) issues.push_back(a.issue);
  EXPECT_EQ(issues, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(over.droppedAcks, 1);
  EXPECT_EQ(std::count_if(
                over.logLines.begin(), over.logLines.end(),
                [](const std::string& l) { return l.find("giving up the oldest, on issue=3 ") != l.npos; }),
            1);
  Json saved = *jsonParse(r.store.bytes());
  EXPECT_EQ(saved["owed_acks"].size(), 2u);
  r.nowMs += 600'000;
  issues.clear();
  for (const Ack& a : r.on(AckRetryTick{}).acks) issues.push_back(a.issue);
  EXPECT_EQ(issues, (std::vector<int64_t>{4, 5}));
}

// The poster: a comment Forgejo refuses for good is given up with one log
// line; one that fails is posted once Forgejo answers again, with no
// restart, and the file owes nothing after.
TEST(DispatcherService, FailedAcksArePostedAgainRefusedOnesGivenUp) {
  Service s;
  s.d->start();
  s.commenter->failWith(404);
  EXPECT_EQ(s.d->decide(commentEvent(3, "/claude x")).status, 200);
  for (int i = 0; i < 500 && s.store->bytes().find("owed_acks") != std::string::npos; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(s.store->bytes().find("owed_acks"), std::string::npos) << "a 404 is not owed";
  const int tries = s.commenter->tries();

  s.commenter->failWith(503);
  EXPECT_EQ(s.d->decide(commentEvent(4, "/claude y")).status, 200);
  for (int i = 0; i < 500 && s.commenter->tries() == tries; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);  // ticks before the wait is over post nothing
  EXPECT_EQ(s.commenter->tries(), tries + 1);
  EXPECT_NE(s.store->bytes().find("owed_acks"), std::string::npos);
  s.commenter->failWith(std::nullopt);
  // The clock moves on until the wait is over, whenever the failure was heard.
  for (int i = 0; i < 500 && s.store->bytes().find("owed_acks") != std::string::npos; ++i) {
    s.nowMs += 5000;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(s.commenter->acks(), (std::vector<std::string>{"#4 pickup(s2)"}));
  EXPECT_EQ(s.store->bytes().find("owed_acks"), std::string::npos);
}

}  // namespace
}  // namespace fenno
