// The state file: written whole and atomically after every change, read once
// at start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "os/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatcher/model.h"

namespace fenno {
void Dispatcher::save() {
  // Nothing is saved once the stop began; a write under way completes.
  if (stateFile_.empty() || stopping()) return;
  // Every change of ours happened before this point, so `wanted` covers it.
  const int64_t wanted = version_.load();
  MutexLock saveLock(saveMu_);
  if (stopping()) return;
  // Saves that queued up share the write of the first one that copied the
  // model after their changes: it already made them durable.
  if (savedVersion_ >= wanted) return;

  Json doc = Json::object();
  int64_t copied;
  {
    MutexLock lock(mu_);
    copied = version_.load();
    Json slots = Json::object();
    for (const auto& [name, st] : slots_) slots[name] = slotStateFieldsToJson(st);  // map order: sorted names
    doc["slots"] = std::move(slots);
    if (queue_.empty()) {
      doc["queue"] = nullptr;
    } else {
      Json q = Json::array();
      for (const queuedWork& w : queue_) q.push_back(queuedWorkToJson(w));
      doc["queue"] = std::move(q);
    }
  }

  std::string data;
  try {
    data = jsonEncodeIndent(doc, 2);
  } catch (const std::exception& e) {
    logLine(fmt::format("dispatcher: save: marshal failed: {}", e.what()));
    return;
  }

  // A complete copy beside the file, made durable, then swapped in: a crash
  // at any instant leaves either the old or the new document.
  ReplaceError err =
      replaceFileAtomically(stateFile_, data, {.newFileMode = 0644, .tempPath = stateFile_ + ".tmp"});
  switch (err.step) {
    case ReplaceStep::None:
      break;
    case ReplaceStep::Write:
      logLine("dispatcher: save: write failed: " + err.error.message());
      return;
    case ReplaceStep::Rename:
      logLine("dispatcher: save: rename failed: " + err.error.message());
      return;
    case ReplaceStep::SyncDir:
      logLine("dispatcher: save: sync failed: " + err.error.message());
      return;
  }
  savedVersion_ = copied;
}

void Dispatcher::load() {
  if (stateFile_.empty()) return;
  auto content = readOwnFile(stateFile_);
  if (!content.ok()) {
    if (isNotExist(content.error())) return;
    logLine("dispatcher: load: read failed: " + content.error().message());
    return;
  }

  struct stored {
    std::string name;
    std::string status;
    int64_t issue = 0;
    std::string repo;
    Time at;
    int64_t openedPR = 0;
  };
  std::vector<stored> storedSlots;
  std::vector<queuedWork> storedQueue;

  // Decode everything first: a document that doesn't fit is not half-applied.
  Error decodeErr;
  auto parsed = jsonParse(*content);
  if (!parsed.ok()) {
    decodeErr = parsed.error();
  } else if (!(decodeErr = jsonExpectObject(*parsed)) && parsed->is_object()) {
    const Json& doc = *parsed;
    auto slotsIt = doc.find("slots");
    if (slotsIt != doc.end() && !(decodeErr = jsonExpectObject(*slotsIt, "slots")) && !slotsIt->is_null()) {
      for (auto it = slotsIt->begin(); it != slotsIt->end() && !decodeErr; ++it) {
        stored s;
        s.name = it.key();
        const Json& v = it.value();
        const std::string at = jsonPathMember("slots", s.name);
        if ((decodeErr = jsonExpectObject(v, at))) break;
        if ((decodeErr = jsonGet(v, "status", s.status, at))) break;
        if ((decodeErr = jsonGet(v, "assigned_issue", s.issue, at))) break;
        if ((decodeErr = jsonGet(v, "assigned_repo", s.repo, at))) break;
        if ((decodeErr = jsonGetTime(v, "assigned_at", s.at, at))) break;
        if ((decodeErr = jsonGet(v, "opened_pr", s.openedPR, at))) break;
        storedSlots.push_back(std::move(s));
      }
    }
    auto queueIt = doc.find("queue");
    if (!decodeErr && queueIt != doc.end() && !(decodeErr = jsonExpectArray(*queueIt, "queue")) &&
        !queueIt->is_null()) {
      for (std::size_t i = 0; i < queueIt->size(); ++i) {
        const Json& item = (*queueIt)[i];
        const std::string at = jsonPathItem("queue", i);
        queuedWork w;
        if ((decodeErr = jsonExpectObject(item, at))) break;
        if (item.is_object()) {
          auto evtIt = item.find("evt");
          if (evtIt != item.end() && !evtIt->is_null()) {
            auto evt = wakeupEventFromJson(*evtIt, jsonPathMember(at, "evt"));
            if (!evt.ok()) {
              decodeErr = evt.error();
              break;
            }
            w.Evt = *evt;
          }
          if ((decodeErr = jsonGet(item, "intent", w.Intent, at))) break;
        }
        storedQueue.push_back(std::move(w));
      }
    }
  }
  if (decodeErr) {
    // The cause names the file: the line is all an operator sees of it.
    logLine("dispatcher: load: unmarshal failed: " + stateFile_ + ": " + decodeErr.message());
    return;
  }

  // Busy only if the slot's listener is still there and still the same
  // slot; otherwise its work is gone and the slot is free again. Checked
  // before the lock: configurations never change.
  std::vector<bool> confirmed(storedSlots.size(), false);
  for (std::size_t i = 0; i < storedSlots.size(); ++i) {
    const stored& s = storedSlots[i];
    auto cfg = configs_.find(s.name);
    if (cfg == configs_.end() || s.status != "busy") continue;
    if (Error err = verifySlotIdentity(cfg->second)) {
      logLine(
          fmt::format("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
                      s.name, s.issue, err.message()));
      continue;
    }
    confirmed[i] = true;
  }

  MutexLock lock(mu_);
  std::set<WorkKey> taken;
  for (std::size_t i = 0; i < storedSlots.size(); ++i) {
    const stored& s = storedSlots[i];
    slotState* slot = findSlot(s.name);
    if (slot == nullptr) {
      logLine("dispatcher: load: ignoring state for unknown slot " + quote(s.name));
      continue;
    }
    slot->OpenedPR = s.openedPR;
    if (!confirmed[i]) continue;
    // A file written by hand (or by an older version) may name one issue
    // for two slots: the first keeps it.
    if (!taken.insert(WorkKey{s.repo, s.issue}).second) {
      logLine(
          fmt::format("dispatcher: load: slot {} was busy with issue={} repo={}, already restored for "
                      "another slot — marking free",
                      s.name, s.issue, s.repo));
      continue;
    }
    slot->Status = SlotStatus::busy;
    slot->AssignedIssue = s.issue;
    slot->AssignedRepo = s.repo;
    slot->AssignedAt = s.at;
    logLine(
        fmt::format("dispatcher: load: restored slot {} busy (issue={} repo={})", s.name, s.issue, s.repo));
  }
  if (!storedQueue.empty()) {
    std::set<WorkKey> queued;
    std::size_t restored = 0;
    for (queuedWork& w : storedQueue) {
      // Once in the queue: a repeated entry is dropped, the first kept.
      if (!queued.insert(WorkKey{w.Evt.Repo, w.Evt.Issue}).second) {
        logLine(fmt::format("dispatcher: load: dropping repeated queue entry issue={} repo={}", w.Evt.Issue,
                            w.Evt.Repo));
        continue;
      }
      queue_.push_back(std::move(w));
      ++restored;
    }
    logLine(fmt::format("dispatcher: load: restored {} queued items", restored));
  }
  checkInvariants();
}

}  // namespace fenno
