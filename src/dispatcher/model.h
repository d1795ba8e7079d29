#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/time.h"
#include "dispatcher/commenter.h"
#include "shell/relay.h"

namespace fenno {

// One configured slot, fixed for the life of the process.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL of the slot's wakeup listener
  std::string Token;  // the slot's own Forgejo token, or empty; never stored or shown
};

struct slotState {
  SlotConfig Config;
  std::string Status = "free";  // "free" or "busy"
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;
  int64_t OpenedPR = 0;
  // A drain has picked this free slot and is checking/delivering to it; no
  // other decision may hand it work meanwhile. Never stored or shown.
  bool reserved = false;
};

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
    // Runs the background drains; its stop ends every outbound call and
    // every decision. Must outlive the dispatcher's last task.
    TaskGroup* tasks = nullptr;
  };
  explicit Dispatcher(Options opts);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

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
  void postStopAck(const wakeupEvent& evt) const;

  // Marks a change to the slots or the queue; mu held.
  void changed() { version_.fetch_add(1); }

  // Slot lookups; mu held.
  slotState* findSlot(const std::string& name);
  std::vector<slotState*> slotsInOrder();

  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  TaskGroup& tasks_;  // before client_, whose transfers its stop ends
  const HttpClient client_;
  const std::string stateFile_;

  std::mutex mu_;      // guards slots_ and queue_
  std::mutex saveMu_;  // one state-file write at a time; taken before mu_
  // Every change to the model bumps version_ (with mu_ held); savedVersion_
  // (guarded by saveMu_) is the version the file durably holds, -1 before
  // the first write.
  std::atomic<int64_t> version_{0};
  int64_t savedVersion_ = -1;

  std::map<std::string, slotState> slots_;
  std::vector<std::string> order_;  // slot names in configuration order
  std::deque<queuedWork> queue_;
};

std::shared_ptr<Dispatcher> NewDispatcher(const std::string& repo, const std::string& selfURL,
                                          const std::string& relayURL, const std::string& matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::string& stateFile, TaskGroup& tasks);

}  // namespace fenno
