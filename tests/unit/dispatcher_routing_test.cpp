// The dispatcher's routing rules in-process: a recording fake stands in for
// the slots' listeners and for Forgejo, the clock is fixed, and each case is
// (state, event) -> (state, deliveries, acknowledgements).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "dispatcher/model.h"
#include "support/temp_dir.h"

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

  Error deliver(const SlotConfig& slot, const std::string& message) override {
    std::unique_lock lock(mu_);
    auto parsed = jsonParse(message);
    // The attempt is recorded before it can be held or fail, so failed deliveries show up too. An
    // entry reads "s1<-dispatch#3"; chat work has issue 0 and ends in "#0".
    deliveries_.push_back(slot.Name + "<-" + jsonString(*parsed, "event") + "#" +
                          std::to_string(parsed->value("issue", int64_t{0})));
    if (blocked_.count(slot.Name)) {
      // Raised before the notify, so that awaitHeld() finds the count above zero when it wakes.
      ++waiting_;
      cv_.notify_all();
      // The wait gives up the mutex, so the test can still read deliveries() and call release()
      // while this one is held.
      cv_.wait(lock, [&] { return blocked_.count(slot.Name) == 0; });
      --waiting_;
    }
    // Checked after the hold: a slot that is both blocked and failing is held first and fails once
    // released.
    if (deliveryFails_.count(slot.Name)) return makeError("slot returned HTTP 500: down");
    return {};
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
  void block(const std::string& slot) {
    std::lock_guard lock(mu_);
    blocked_.insert(slot);
  }
  void release(const std::string& slot) {
    std::lock_guard lock(mu_);
    blocked_.erase(slot);
    // Held deliveries and awaitHeld() share this condition variable, so all are woken and each
    // checks its own condition again.
    cv_.notify_all();
  }
  // Waits until a delivery is held by block().
  bool awaitHeld() {
    std::unique_lock lock(mu_);
    // The limit turns a delivery that never comes into a failed assertion instead of a hang.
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
  std::set<std::string> identityFails_, deliveryFails_, blocked_;
  int waiting_ = 0;
  std::vector<std::string> deliveries_;
};

// Records acknowledgements by what they say.
class RecordingCommenter : public ForgejoCommenter {
 public:
  Error PostComment(const std::string&, int64_t issue, const std::string& body) override {
    std::lock_guard lock(mu_);
    // The wording is reduced to an entry such as "#3 pickup(s1)", so the tests don't depend on the
    // full text.
    acks_.push_back("#" + std::to_string(issue) + " " + kind(body));
    return {};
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
    // The first phrase found decides. A body starting "Picked up by **s1**" has its bold marks at
    // 13 and 17, so two characters from 15 are taken and the result is "pickup(s1)".
    for (const auto& [text, name] : kinds) {
      if (body.find(text) == std::string::npos) continue;
      std::string out = name;
      // The slot named in bold, if any.
      auto open = body.find("**");
      // The second search starts past the opening marks, or it would find them again. Without an
      // opening there is nothing to close.
      auto close = open == std::string::npos ? open : body.find("**", open + 2);
      if (close != std::string::npos) out += "(" + body.substr(open + 2, close - open - 2) + ")";
      return out;
    }
    // Unknown wording is kept whole behind a question mark, so it shows in the failure output.
    return "?" + body;
  }
  mutable std::mutex mu_;
  std::vector<std::string> acks_;
};

// One dispatcher with slots s1 and s2 and the fakes, in-process.
struct Rig {
  // The limit on the queue is a parameter, so that a case can fill it with a single item.
  explicit Rig(std::size_t maxQueue = 1000) {
    Dispatcher::Options o;
    o.repo = kRepo;
    o.selfURL = "http://192.0.2.1:1";
    o.slots = {{"s1", "http://s1", ""}, {"s2", "http://s2", ""}};
    o.commenter = commenter;
    o.stateFile = dir.file("state.json");
    o.tasks = &tasks;
    o.gateway = gateway;
    // A constant time keeps the clock from influencing a decision.
    o.clock = [] { return Time{}; };
    o.maxQueue = maxQueue;
    d = NewDispatcher(std::move(o));
  }
  // Background tasks use the fakes and the state file, so they must have ended before the members
  // go.
  ~Rig() {
    tasks.stop();
    tasks.waitIdle();
  }

  // Starts from busy slots ({"s1", 3}: s1 works on o/r#3; issue -1: chat
  // work) and queued issues, through the state file.
  void given(const std::map<std::string, int64_t>& busy, const std::vector<int64_t>& queued) {
    Json slots = Json::object();
    for (const auto& [name, issue] : busy) {
      Json s = Json::object();
      s["status"] = "busy";
      // Chat work is stored as busy without an issue or repo. Slots not named in the map are left
      // out of the file and show up as free.
      if (issue > 0) {
        s["assigned_issue"] = issue;
        s["assigned_repo"] = kRepo;
      }
      slots[name] = s;
    }
    Json queue = Json::array();
    // A queue entry holds the event in the same form as a live comment, with its intent beside it.
    for (int64_t issue : queued) queue.push_back({{"evt", comment(issue, "/claude old")}, {"intent", "old"}});
    Json doc = {{"slots", slots}, {"queue", queue}};
    dir.write("state.json", jsonEncode(doc));
    d->load();
    // Whatever loading may have delivered is dropped, so the list starts with the case's own
    // event.
    gateway->clear();
  }

  static Json comment(int64_t issue, const std::string& text) {
    return {{"event", "issue_comment"}, {"repo", kRepo}, {"issue", issue}, {"comment", text}};
  }
  void onComment(int64_t issue, const std::string& text) {
    d->handleIssueComment(*wakeupEventFromJson(comment(issue, text)));
  }
  void onChat(const std::string& text) { d->onMatrixMessage("!room:hs", "@alice:hs", text); }
  // The reply can arrive while the queued work is still being handed out in the background. A
  // caller has to wait, through state() or awaitHeld(), before looking at the outcome.
  void slotFree(const std::string& name) {
    ServerRequest req;
    req.body = "{\"slot\":\"" + name + "\"}";
    ServerResponse resp;
    d->HandleSlotFree(req, resp);
    ASSERT_EQ(resp.status, 200);
  }

  // "s1=3 s2=- | q=4,5": who works on which issue ("chat" for chat work),
  // and the queue.
  std::string state() {
    // Lets background handouts finish first. Tests therefore call state() before they read the
    // final deliveries and acknowledgements.
    tasks.waitIdle();
    ServerRequest req;
    ServerResponse slots, queue;
    d->HandleSlots(req, slots);
    d->HandleQueue(req, queue);
    std::string out;
    Json s = *jsonParse(slots.body);
    for (auto it = s["slots"].begin(); it != s["slots"].end(); ++it) {
      const Json& v = it.value();
      std::string who = "-";
      if (v["status"] == "busy") {
        // A busy slot without an issue reads as 0, which stands for chat work here.
        int64_t issue = v.value("assigned_issue", int64_t{0});
        who = issue == 0 ? "chat" : std::to_string(issue);
      }
      out += it.key() + "=" + who + " ";
    }
    out += "| q=";
    bool first = true;
    const Json q = *jsonParse(queue.body);
    for (const Json& w : q) {
      if (!first) out += ",";
      first = false;
      out += std::to_string(w["evt"].value("issue", int64_t{0}));
    }
    return out;
  }

  // Members are destroyed in reverse order: the Rig lets go of the dispatcher first, and the
  // directory with its state file goes last.
  test::TempDir dir;
  TaskGroup tasks;
  std::shared_ptr<FakeSlotGateway> gateway = std::make_shared<FakeSlotGateway>();
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  std::shared_ptr<Dispatcher> d;
};

// One row: the starting slots and queue, scripted failures, one event, then the expected state,
// deliveries and acknowledgements. maxQueue comes last so that most rows can leave it out.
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
};

TEST(DispatcherRouting, Table) {
  // The inner function copies the issue and the text pointer, because it runs after this call has
  // returned.
  auto comment = [](int64_t issue, const char* text) { return [=](Rig& r) { r.onComment(issue, text); }; };
  auto none = [](Rig&) {};
  // An unreachable slot appears in the deliveries, since it was tried, while one failing its
  // identity check doesn't. In the row where stop drains the queue, s1 gets the stop for issue 1,
  // becomes free and takes queued issue 3, so its two deliveries have a fixed order. A full queue
  // refuses a new issue but accepts an update, which doesn't make it longer.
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
       [](Rig& r) { r.onChat("!claude more"); },
       "s1=- s2=chat | q=",
       {"s2<-dispatch#0"},
       {}},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.maxQueue);
    r.given(c.busy, c.queued);
    // Failures are switched on after the starting state is loaded, so they affect the event alone.
    c.setup(r);
    c.event(r);
    // This has to come first, because it waits for the background work that the next checks look
    // at.
    EXPECT_EQ(r.state(), c.state);
    EXPECT_EQ(r.gateway->deliveries(), c.deliveries);
    auto acks = c.acks;
    // The recorder returns its list sorted, so the expected one is sorted as well. Deliveries are
    // compared in order.
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(r.commenter->acks(), acks);
  }
}

// A drain hands queued issue 3 to s1, whose listener answers slowly; s2 is
// freed; a follow-up and a stop for issue 3 arrive meanwhile. Before, the
// follow-up went to s2: two slots on one issue.
TEST(DispatcherRouting, WorkBeingHandedOutStaysVisible) {
  struct Case {
    const char* name;
    bool deliveryFails;
    const char* followUp;
    const char* state;
    std::vector<std::string> deliveries;
  };
  // In the failed handout the held delivery to s1 fails and issue 3 returns to the queue. The
  // follow-up then tries s1 again, fails, and goes to s2, which makes three deliveries. The queue
  // must end empty, or issue 3 would be handed out a second time.
  const Case cases[] = {
      {"follow-up goes to the slot taking the work",
       false,
       "/claude more",
       "s1=3 s2=- | q=",
       {"s1<-dispatch#3", "s1<-dispatch#3"}},
      // The item went back to the queue: the follow-up takes the first free
      // slot and the queued entry goes.
      {"failed handout: the follow-up takes it once",
       true,
       "/claude more",
       "s1=- s2=3 | q=",
       {"s1<-dispatch#3", "s1<-dispatch#3", "s2<-dispatch#3"}},
      {"stop stops the slot that took the work",
       false,
       "/claude stop",
       "s1=- s2=- | q=",
       {"s1<-dispatch#3", "s1<-stop#3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.given({{"s1", 1}, {"s2", 2}}, {3});
    // Must be set before s1 is freed, or the handout could finish before the follow-up arrives.
    r.gateway->block("s1");
    if (c.deliveryFails) r.gateway->failDeliveries("s1");
    r.slotFree("s1");
    // From here issue 3 is neither in the queue nor confirmed on a slot, the moment this test is
    // about.
    ASSERT_TRUE(r.gateway->awaitHeld());
    r.slotFree("s2");  // its drain finds the queue empty

    // A thread of its own is needed: the call waits for the handout's outcome, and the handout
    // ends only after the release below.
    std::thread followUp([&] { r.onComment(3, c.followUp); });
    // Gives a decision made too early the time to show up as a second delivery.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.gateway->deliveries(), std::vector<std::string>{"s1<-dispatch#3"}) << "decided too early";
    r.gateway->release("s1");
    followUp.join();
    // After the join the follow-up has been decided, and state() waits for what still runs in the
    // background.
    EXPECT_EQ(r.state(), c.state);
    EXPECT_EQ(r.gateway->deliveries(), c.deliveries);
  }
}

// The stop ends a decision waiting on a handout, and nothing is decided
// after it.
TEST(DispatcherRouting, StopEndsWaitsAndDecidesNothing) {
  Rig r;
  r.given({{"s1", 1}, {"s2", 2}}, {3});
  r.gateway->block("s1");
  r.slotFree("s1");
  ASSERT_TRUE(r.gateway->awaitHeld());
  std::thread followUp([&] { r.onComment(3, "/claude more"); });
  // Gives the follow-up time to reach its wait on the handout before the stop.
  std::this_thread::sleep_for(50ms);
  // s1 is still held here, so the stop itself has to wake the follow-up. If it didn't, the join
  // would hang, since the release comes later.
  r.tasks.stop();
  followUp.join();  // returns without the handout's outcome
  // Without this the held delivery would never return, and waitIdle() below would wait for it.
  r.gateway->release("s1");
  // Normally this would be handed out or queued and then acknowledged. After the stop it must do
  // neither.
  r.onComment(4, "/claude new");
  r.tasks.waitIdle();
  EXPECT_EQ(r.gateway->deliveries(), std::vector<std::string>{"s1<-dispatch#3"});
  // The handout that was under way when the stop came isn't acknowledged either.
  EXPECT_TRUE(r.commenter->acks().empty());
}

}  // namespace
}  // namespace fenno
