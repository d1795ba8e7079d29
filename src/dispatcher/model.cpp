#include "dispatcher/model.h"

#include "base/log.h"

namespace fenno {

Json slotStateFieldsToJson(const slotState& s) {
  Json j = Json::object();
  j["status"] = s.Status;
  if (s.AssignedIssue != 0) j["assigned_issue"] = s.AssignedIssue;
  if (!s.AssignedRepo.empty()) j["assigned_repo"] = s.AssignedRepo;
  j["assigned_at"] = formatRFC3339Nano(s.AssignedAt);
  if (s.OpenedPR != 0) j["opened_pr"] = s.OpenedPR;
  return j;
}

Json queuedWorkToJson(const queuedWork& w) {
  Json j = Json::object();
  j["evt"] = wakeupEventToJson(w.Evt);
  j["intent"] = w.Intent;
  return j;
}

Dispatcher::Dispatcher(Options opts)
    : repo_(std::move(opts.repo)),
      selfURL_(std::move(opts.selfURL)),
      relayURL_(std::move(opts.relayURL)),
      matrixBotToken_(std::move(opts.matrixBotToken)),
      commenter_(std::move(opts.commenter)),
      tasks_(*opts.tasks),
      // Not owning: the group outlives the dispatcher.
      client_(std::chrono::seconds(5),
              std::shared_ptr<const CancelContext>(std::shared_ptr<void>(), &opts.tasks->stopContext())),
      stateFile_(std::move(opts.stateFile)) {
  for (const SlotConfig& cfg : opts.slots) {
    auto it = slots_.find(cfg.Name);
    if (it == slots_.end()) {
      order_.push_back(cfg.Name);
      slots_.emplace(cfg.Name, slotState{cfg});
    } else {
      it->second = slotState{cfg};  // a name given twice keeps the later configuration
    }
  }
  // Per-slot identities only make sense for the REST poster: they share its
  // server and client and differ in the token.
  if (auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get())) {
    for (const auto& [name, st] : slots_) {
      if (st.Config.Token.empty()) continue;
      slotCommenters_[name] = std::make_shared<HTTPCommenter>(http->BaseURL, st.Config.Token, http->Client);
    }
  }
}

Dispatcher::~Dispatcher() = default;

std::shared_ptr<Dispatcher> NewDispatcher(const std::string& repo, const std::string& selfURL,
                                          const std::string& relayURL, const std::string& matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::string& stateFile, TaskGroup& tasks) {
  return std::make_shared<Dispatcher>(Dispatcher::Options{repo, selfURL, relayURL, matrixBotToken, slots,
                                                          std::move(commenter), stateFile, &tasks});
}

ForgejoCommenter& Dispatcher::commenterForSlot(const std::string& name) const {
  auto it = slotCommenters_.find(name);
  if (it != slotCommenters_.end()) return *it->second;
  return *commenter_;
}

slotState* Dispatcher::findSlot(const std::string& name) {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

std::vector<slotState*> Dispatcher::slotsInOrder() {
  std::vector<slotState*> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(&slots_.at(name));
  return out;
}

void Dispatcher::startDrain() {
  // The task keeps the dispatcher alive, so it never outlives what it uses.
  tasks_.spawn("queue drain", [self = shared_from_this()](const CancelContext&) { self->tryDrainQueue(); });
}

}  // namespace fenno
