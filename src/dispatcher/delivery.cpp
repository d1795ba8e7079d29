#include <fmt/format.h>

#include "base/log.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"

namespace fenno {

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& evt) const {
  // Slot configurations never change, so the token is read without mu.
  auto it = slots_.find(slotName);
  const std::string token = it == slots_.end() ? std::string() : it->second.Config.Token;
  return encodeDispatchMessage(selfURL_, intent, token, matrixBotToken_, evt);
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string msg = encodeStopMessage(repo, issue);
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    for (slotState* slot : slotsInOrder()) {
      if (slot->Status != "busy" || slot->AssignedRepo != repo || slot->AssignedIssue != issue) continue;
      if (Error err = postToSlot(slot->Config, msg)) {
        logLine(
            fmt::format("dispatcher: stop signal to slot {} failed: {}", slot->Config.Name, err.message()));
      }
      slot->Status = "free";
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      slot->OpenedPR = 0;
      changed();
      logLine(fmt::format("dispatcher: slot {} marked free after stop", slot->Config.Name));
      freed = true;
      break;
    }
  }
  if (freed) {
    save();
    startDrain();
  } else {
    logLine(fmt::format("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue));
  }
}

void Dispatcher::tryDrainQueue() {
  slotState* slot = nullptr;
  queuedWork item;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || stopping()) return;
    for (slotState* s : slotsInOrder()) {
      if (s->Status == "free" && !s->reserved) {
        slot = s;
        break;
      }
    }
    if (slot == nullptr) return;
    // Reserve the slot while we check and deliver without the lock, so no
    // other decision hands it a second request meanwhile.
    slot->reserved = true;
    item = std::move(queue_.front());
    queue_.pop_front();
    changed();
  }
  const SlotConfig& cfg = slot->Config;  // never changes

  auto putBack = [&] {
    std::lock_guard lock(mu_);
    slot->reserved = false;
    queue_.push_front(std::move(item));
    changed();
  };
  if (Error err = verifySlotIdentity(cfg)) {
    logLine(
        fmt::format("dispatcher: queue drain: slot {} identity check failed: {}", cfg.Name, err.message()));
    putBack();
    return;
  }
  if (Error err = postToSlot(cfg, dispatchMsg(item.Intent, cfg.Name, item.Evt))) {
    logLine(fmt::format("dispatcher: queue drain: slot {} unreachable: {}", cfg.Name, err.message()));
    putBack();
    return;
  }
  {
    std::lock_guard lock(mu_);
    slot->reserved = false;
    slot->Status = "busy";
    slot->AssignedIssue = item.Evt.Issue;
    slot->AssignedRepo = item.Evt.Repo;
    slot->AssignedAt = Time::now();
    changed();
  }
  save();
  logLine(fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.Evt.Issue,
                      item.Evt.Repo, cfg.Name));
  if (!item.Evt.Repo.empty()) {
    postPickUpAck(cfg.Name, item.Intent, item.Evt, "dispatcher: post queue-drain ack failed: ");
  }
}

}  // namespace fenno
