#include <fmt/format.h>

#include "base/log.h"
#include "dispatcher/messages.h"
#include "dispatcher/model.h"

namespace fenno {

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& evt) const {
  // Slot configurations never change, so the token is read without mu.
  auto it = configs_.find(slotName);
  const std::string token = it == configs_.end() ? std::string() : it->second.Token;
  return encodeDispatchMessage(selfURL_, intent, token, matrixBotToken_, evt);
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string msg = encodeStopMessage(repo, issue);
  const WorkKey key{repo, issue};
  bool freed = false;
  {
    MutexLock lock(mu_);
    // A stop for work that a drain is handing out acts on the outcome.
    awaitHandout(lock, key);
    for (slotState* slot : slotsInOrder()) {
      if (!slot->busyWith(key)) continue;
      if (Error err = postToSlot(slot->Config, msg)) {
        logLine(
            fmt::format("dispatcher: stop signal to slot {} failed: {}", slot->Config.Name, err.message()));
      }
      slot->Status = SlotStatus::free;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      slot->OpenedPR = 0;
      changed();
      logLine(fmt::format("dispatcher: slot {} marked free after stop", slot->Config.Name));
      freed = true;
      break;
    }
    checkInvariants();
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
    MutexLock lock(mu_);
    if (queue_.empty() || stopping()) return;
    for (slotState* s : slotsInOrder()) {
      if (s->Status == SlotStatus::free && !s->reserved) {
        slot = s;
        break;
      }
    }
    if (slot == nullptr) return;
    // Reserve the slot while we check and deliver without the lock, so no
    // other decision hands it a second request, and keep the work visible:
    // a follow-up or stop for it waits for the outcome.
    item = std::move(queue_.front());
    queue_.pop_front();
    slot->reserved = true;
    slot->handing = WorkKey{item.Evt.Repo, item.Evt.Issue};
    changed();
    checkInvariants();
  }
  const SlotConfig& cfg = slot->Config;  // never changes

  // Ends the handout: the item goes back to the head, or the slot takes it.
  auto finish = [&](bool delivered) {
    MutexLock lock(mu_);
    slot->reserved = false;
    slot->handing = WorkKey{};
    if (delivered) {
      slot->Status = SlotStatus::busy;
      slot->AssignedIssue = item.Evt.Issue;
      slot->AssignedRepo = item.Evt.Repo;
      slot->AssignedAt = clock_();
    } else {
      queue_.push_front(item);
    }
    changed();
    checkInvariants();
    handoutDone_.notify_all();
  };
  if (Error err = verifySlotIdentity(cfg)) {
    logLine(
        fmt::format("dispatcher: queue drain: slot {} identity check failed: {}", cfg.Name, err.message()));
    finish(false);
    return;
  }
  if (Error err = postToSlot(cfg, dispatchMsg(item.Intent, cfg.Name, item.Evt))) {
    logLine(fmt::format("dispatcher: queue drain: slot {} unreachable: {}", cfg.Name, err.message()));
    finish(false);
    return;
  }
  finish(true);
  save();
  logLine(fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.Evt.Issue,
                      item.Evt.Repo, cfg.Name));
  if (!item.Evt.Repo.empty()) {
    postPickUpAck(cfg.Name, item.Intent, item.Evt, "dispatcher: post queue-drain ack failed: ");
  }
}

}  // namespace fenno
