// The state file: written whole and atomically after every change, read once
// at start. Reading never stops a start: whatever the file holds, the model
// that comes out keeps its rules, and each repair is logged.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/core.h"
#include "os/files.h"

namespace fenno {
namespace state_impl {

class FileStateStore : public StateStore {
 public:
  explicit FileStateStore(std::string path) : path_(std::move(path)) {}

  Result<std::string> read() override { return readOwnFile(path_); }
  std::string path() const override { return path_; }

  Error write(const std::string& bytes) override {
    // A complete copy beside the file, made durable, then swapped in: a
    // crash at any instant leaves either the old or the new document.
    ReplaceError err = replaceFileAtomically(path_, bytes, {.newFileMode = 0644, .tempPath = path_ + ".tmp"});
    switch (err.step) {
      case ReplaceStep::None:
        return {};
      case ReplaceStep::Write:
        return wrapError("write failed: ", err.error);
      case ReplaceStep::Rename:
        return wrapError("rename failed: ", err.error);
      case ReplaceStep::SyncDir:
        return wrapError("sync failed: ", err.error);
    }
    return {};
  }

 private:
  const std::string path_;
};

struct StoredSlot {
  std::string name;
  std::string status;
  int64_t issue = 0;
  std::string repo;
  Time at;
  int64_t openedPR = 0;
  int64_t assignment = 0;
  std::string request;
  std::optional<queuedWork> work;
  std::optional<LostLease> lost;
};

struct StoredState {
  std::vector<StoredSlot> slots;
  std::vector<queuedWork> queue;
  int64_t lastAssignment = 0;
  std::string matrixSince;
  std::map<std::string, Time> watermarks;
  std::deque<std::string> handled, sweptPrints, recordPrints;
  std::vector<Ack> owedAcks;
  std::vector<std::pair<std::string, RoutingCore::RestoredRequest>> restoredRequests;
};

Error decodeOwedAcks(const Json& doc, std::vector<Ack>& out) {
  auto it = doc.find("owed_acks");
  if (it == doc.end() || it->is_null()) return {};
  if (Error err = jsonExpectArray(*it, "owed_acks")) return err;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& v = (*it)[i];
    const std::string at = jsonPathItem("owed_acks", i);
    if (Error err = jsonExpectObject(v, at)) return err;
    if (!v.is_object()) continue;
    Ack a;
    if (Error err = jsonGet(v, "id", a.id, at)) return err;
    if (Error err = jsonGet(v, "slot", a.slot, at)) return err;
    if (Error err = jsonGet(v, "repo", a.repo, at)) return err;
    if (Error err = jsonGet(v, "issue", a.issue, at)) return err;
    if (Error err = jsonGet(v, "body", a.body, at)) return err;
    if (Error err = jsonGet(v, "fail_prefix", a.failPrefix, at)) return err;
    if (Error err = jsonGet(v, "waiting", a.waiting, at)) return err;
    if (v.contains("decided_at")) {
      if (Error err = jsonGetTime(v, "decided_at", a.decidedAt, at)) return err;
    }
    if (Error err = jsonGet(v, "request", a.request, at)) return err;
    if (Error err = jsonGet(v, "print", a.print, at)) return err;
    out.push_back(std::move(a));
  }
  return {};
}

Error decodeRestoredRequests(const Json& doc, StoredState& out) {
  auto it = doc.find("restored_requests");
  if (it == doc.end() || it->is_null()) return {};
  if (Error err = jsonExpectArray(*it, "restored_requests")) return err;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& v = (*it)[i];
    const std::string at = jsonPathItem("restored_requests", i);
    if (Error err = jsonExpectObject(v, at)) return err;
    if (!v.is_object()) continue;
    std::string request;
    RoutingCore::RestoredRequest r;
    if (Error err = jsonGet(v, "request", request, at)) return err;
    if (Error err = jsonGet(v, "slot", r.slot, at)) return err;
    if (Error err = jsonGet(v, "repo", r.key.repo, at)) return err;
    if (Error err = jsonGet(v, "issue", r.key.issue, at)) return err;
    if (!request.empty()) out.restoredRequests.emplace_back(std::move(request), std::move(r));
  }
  return {};
}

Error decodeQueued(const Json& item, const std::string& at, queuedWork& w) {
  if (Error err = jsonExpectObject(item, at)) return err;
  if (!item.is_object()) return {};
  auto evtIt = item.find("evt");
  if (evtIt != item.end() && !evtIt->is_null()) {
    auto evt = wakeupEventFromJson(*evtIt, jsonPathMember(at, "evt"));
    if (!evt.ok()) return evt.error();
    w.Evt = *evt;
  }
  if (Error err = jsonGet(item, "intent", w.Intent, at)) return err;
  return jsonGet(item, "request", w.Evt.Request, at);
}

// A slot's optional "work" and "lost" members.
Error decodeLease(const Json& v, const std::string& at, StoredSlot& s) {
  if (auto it = v.find("work"); it != v.end() && !it->is_null()) {
    queuedWork w;
    if (Error err = decodeQueued(*it, jsonPathMember(at, "work"), w)) return err;
    s.work = std::move(w);
  }
  if (auto it = v.find("lost"); it != v.end() && !it->is_null()) {
    const std::string lat = jsonPathMember(at, "lost");
    if (Error err = jsonExpectObject(*it, lat)) return err;
    LostLease l;
    if (it->is_object()) {
      if (Error err = jsonGetTime(*it, "at", l.at, lat)) return err;
      if (Error err = jsonGet(*it, "repo", l.work.repo, lat)) return err;
      if (Error err = jsonGet(*it, "issue", l.work.issue, lat)) return err;
      if (Error err = jsonGet(*it, "assignment", l.assignment, lat)) return err;
      if (Error err = jsonGet(*it, "request", l.request, lat)) return err;
    }
    s.lost = std::move(l);
  }
  return {};
}

Error decodeStrings(const Json& doc, const char* key, std::deque<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (Error err = jsonExpectArray(*it, key)) return err;
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_string()) return jsonExpectedError(jsonPathItem(key, i), "a string", "something else");
    out.push_back((*it)[i].get<std::string>());
  }
  return {};
}

// Decodes everything first: a document that doesn't fit is not half-applied.
Error decodeState(const std::string& content, StoredState& out) {
  auto parsed = jsonParse(content);
  if (!parsed.ok()) return parsed.error();
  if (Error err = jsonExpectObject(*parsed)) return err;
  if (!parsed->is_object()) return {};
  const Json& doc = *parsed;
  auto slotsIt = doc.find("slots");
  if (slotsIt != doc.end()) {
    if (Error err = jsonExpectObject(*slotsIt, "slots")) return err;
    if (slotsIt->is_object()) {
      for (auto it = slotsIt->begin(); it != slotsIt->end(); ++it) {
        StoredSlot s;
        s.name = it.key();
        const Json& v = it.value();
        const std::string at = jsonPathMember("slots", s.name);
        if (Error err = jsonExpectObject(v, at)) return err;
        if (Error err = jsonGet(v, "status", s.status, at)) return err;
        if (Error err = jsonGet(v, "assigned_issue", s.issue, at)) return err;
        if (Error err = jsonGet(v, "assigned_repo", s.repo, at)) return err;
        if (Error err = jsonGetTime(v, "assigned_at", s.at, at)) return err;
        if (Error err = jsonGet(v, "opened_pr", s.openedPR, at)) return err;
        if (Error err = jsonGet(v, "assignment", s.assignment, at)) return err;
        if (Error err = jsonGet(v, "request", s.request, at)) return err;
        if (v.is_object()) {
          if (Error err = decodeLease(v, at, s)) return err;
        }
        out.slots.push_back(std::move(s));
      }
    }
  }
  if (Error err = jsonGet(doc, "last_assignment", out.lastAssignment)) return err;
  if (Error err = jsonGet(doc, "matrix_since", out.matrixSince)) return err;
  if (Error err = decodeStrings(doc, "handled", out.handled)) return err;
  if (Error err = decodeStrings(doc, "swept_prints", out.sweptPrints)) return err;
  if (Error err = decodeStrings(doc, "record_prints", out.recordPrints)) return err;
  if (Error err = decodeOwedAcks(doc, out.owedAcks)) return err;
  if (Error err = decodeRestoredRequests(doc, out)) return err;
  if (auto w = doc.find("watermarks"); w != doc.end() && !w->is_null()) {
    if (Error err = jsonExpectObject(*w, "watermarks")) return err;
    for (auto it = w->begin(); it != w->end(); ++it) {
      Time t;
      if (Error err = jsonGetTime(*w, it.key(), t, "watermarks")) return err;
      out.watermarks[it.key()] = t;
    }
  }
  auto queueIt = doc.find("queue");
  if (queueIt != doc.end()) {
    if (Error err = jsonExpectArray(*queueIt, "queue")) return err;
    if (queueIt->is_array()) {
      for (std::size_t i = 0; i < queueIt->size(); ++i) {
        const Json& item = (*queueIt)[i];
        const std::string at = jsonPathItem("queue", i);
        queuedWork w;
        if (Error err = decodeQueued(item, at, w)) return err;
        out.queue.push_back(std::move(w));
      }
    }
  }
  return {};
}

}  // namespace state_impl

std::shared_ptr<StateStore> newFileStateStore(std::string path) {
  return std::make_shared<state_impl::FileStateStore>(std::move(path));
}

std::string RoutingCore::stateDocument() const {
  Json doc = Json::object();
  Json slots = Json::object();
  for (const auto& [name, st] : slots_) {  // map order: sorted names
    slots[name] = slotStateFieldsToJson(st);
    if (st.Work) slots[name]["work"] = queuedWorkToJson(*st.Work);
  }
  doc["slots"] = std::move(slots);
  if (queue_.empty()) {
    doc["queue"] = nullptr;
  } else {
    Json q = Json::array();
    for (const queuedWork& w : queue_) q.push_back(queuedWorkToJson(w));
    doc["queue"] = std::move(q);
  }
  if (lastAssignment_ != 0) doc["last_assignment"] = lastAssignment_;
  if (!watermarks_.empty()) {
    Json w = Json::object();
    for (const auto& [repo, t] : watermarks_) w[repo] = formatRFC3339Nano(t);
    doc["watermarks"] = std::move(w);
  }
  auto strings = [&doc](const char* key, const std::deque<std::string>& d) {
    if (d.empty()) return;
    Json a = Json::array();
    for (const auto& v : d) a.push_back(v);
    doc[key] = std::move(a);
  };
  if (!matrixSince_.empty()) doc["matrix_since"] = matrixSince_;
  strings("handled", handled_);
  strings("swept_prints", sweptPrints_);
  strings("record_prints", recordPrints_);
  if (!owedAcks_.empty()) {
    Json a = Json::array();
    for (const Ack& o : owedAcks_) {
      a.push_back(Json{{"id", o.id},
                       {"slot", o.slot},
                       {"repo", o.repo},
                       {"issue", o.issue},
                       {"body", o.body},
                       {"fail_prefix", o.failPrefix},
                       {"waiting", o.waiting}});
      if (!o.decidedAt.isZero()) a.back()["decided_at"] = formatRFC3339Nano(o.decidedAt);
      if (o.request != 0) a.back()["request"] = o.request;
      if (!o.print.empty()) a.back()["print"] = o.print;
    }
    doc["owed_acks"] = std::move(a);
  }
  if (!restoredRequests_.empty()) {
    Json a = Json::array();
    for (const auto& [request, r] : restoredRequests_)
      a.push_back(Json{{"request", request}, {"slot", r.slot}, {"repo", r.key.repo}, {"issue", r.key.issue}});
    doc["restored_requests"] = std::move(a);
  }
  return jsonEncodeIndent(doc, 2);
}

void RoutingCore::load() {
  using state_impl::StoredSlot;
  withoutState_ = true;
  if (ports_.store == nullptr) return;
  auto content = ports_.store->read();
  if (!content.ok()) {
    if (isNotExist(content.error())) return;
    withoutState_ = false;
    log("dispatcher: load: read failed: " + content.error().message());
    return;
  }
  // An empty file (created ahead, or truncated by an operator to start
  // afresh) holds no state: the slots say what they work on.
  if (trimSpace(*content).empty()) {
    log("dispatcher: load: " + ports_.store->path() + " is empty");
    return;
  }
  withoutState_ = false;
  state_impl::StoredState stored;
  Error decodeErr;
  try {
    decodeErr = state_impl::decodeState(*content, stored);
  } catch (const std::exception& e) {
    decodeErr = makeError(e.what());
  }
  if (decodeErr) {
    // The cause names the file: the line is all an operator sees of it.
    const std::string where = ports_.store->path();
    log("dispatcher: load: unmarshal failed: " + (where.empty() ? "" : where + ": ") + decodeErr.message());
    return;
  }

  lastAssignment_ = stored.lastAssignment;
  watermarks_ = stored.watermarks;
  matrixSince_ = stored.matrixSince;
  handled_ = stored.handled;
  sweptPrints_ = stored.sweptPrints;
  recordPrints_ = stored.recordPrints;
  // Owed from before the stop: the start posts them again.
  std::set<int64_t> ackIds;
  for (Ack& a : stored.owedAcks) {
    if (a.id <= 0 || !ackIds.insert(a.id).second) {
      log(fmt::format("dispatcher: load: dropping owed acknowledgement with id {}", a.id));
      continue;
    }
    lastAck_ = std::max(lastAck_, a.id);
    owedAcks_.push_back(std::move(a));
  }
  if (!owedAcks_.empty())
    log(fmt::format("dispatcher: load: {} acknowledgements owed, posting them again", owedAcks_.size()));
  // Whose pick-up comment is still unknown: the sweep posts it when it
  // brings the request, also when the slot is done by now.
  for (auto& [request, r] : stored.restoredRequests) {
    if (slots_.count(r.slot) > 0) restoredRequests_[request] = std::move(r);
  }
  for (const StoredSlot& s : stored.slots) {
    lastAssignment_ = std::max({lastAssignment_, s.assignment, s.lost ? s.lost->assignment : 0});
  }
  std::set<WorkKey> taken;
  std::vector<queuedWork> orphaned;  // the work of slots gone while we were down
  for (const StoredSlot& s : stored.slots) {
    auto it = slots_.find(s.name);
    if (it == slots_.end()) {
      log("dispatcher: load: ignoring state for unknown slot " + quote(s.name));
      continue;
    }
    slotState& slot = it->second;
    slot.OpenedPR = s.openedPR;
    if (s.status == "lost" && cfg_.leases.probes) {
      // The probes bring it back once it answers.
      slot.Status = SlotStatus::lost;
      slot.Lost = s.lost.value_or(LostLease{});
      slot.AssignedAt = s.at;
      slot.LastFreed = slot.Lost->assignment;
      log(fmt::format("dispatcher: load: restored slot {} lost", s.name));
      continue;
    }
    if (s.status != "busy") continue;
    // Busy only if the slot's listener is still there and still the same
    // slot; otherwise its work is gone and the slot is free again. A
    // hand-out it reports having needs no sending again.
    auto report = ports_.gateway->currentWork(slot.Config);
    const bool answers = report.ok();
    if (!report.ok()) {
      const Error& err = report.error();
      // A listener that took the check and never answered is still there,
      // and its agent may be at work: the slot keeps it, as a hand-out of
      // unknown outcome does. Gone, refusing or another slot: free.
      const bool answerLost = hasPrefix(err.message(), "healthz unreachable: ") && requestMayHaveArrived(err);
      if (!answerLost) {
        log(fmt::format("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
                        s.name, s.issue, err.message()));
        if (s.work && s.work->key() == WorkKey{s.repo, s.issue}) {
          orphaned.push_back(*s.work);
        } else if (!s.request.empty()) {
          // Restored from a listener, which does not say the intent: not
          // handled after all, so that the sweep brings its comment again
          // while no acknowledgement answers it.
          std::erase(handled_, s.request);
          restoredRequests_.erase(s.request);  // run anew, not picked up by the slot gone
          log(fmt::format("dispatcher: load: request {} of slot {} is open again: its intent was not kept",
                          s.request, s.name));
        }
        continue;
      }
      log(fmt::format("dispatcher: load: slot {} was busy (issue={}) and its healthz did not answer ({}) — kept "
                      "busy",
                      s.name, s.issue, err.message()));
    }
    // A file written by hand (or by an older version) may name one issue
    // for two slots: the first keeps it.
    if (!taken.insert(WorkKey{s.repo, s.issue}).second) {
      log(fmt::format("dispatcher: load: slot {} was busy with issue={} repo={}, already restored for another "
                      "slot — marking free",
                      s.name, s.issue, s.repo));
      continue;
    }
    giveWork(slot, {s.repo, s.issue}, s.at, s.assignment, s.request);
    if (s.work && s.work->key() == WorkKey{s.repo, s.issue}) slot.Work = s.work;
    log(fmt::format("dispatcher: load: restored slot {} busy (issue={} repo={})", s.name, s.issue, s.repo));
    if (answers && report->assignment != slot.Assignment) resendWork(slot);
  }
  if (!stored.queue.empty()) {
    std::set<WorkKey> queued;
    std::size_t restored = 0;
    for (queuedWork& w : stored.queue) {
      // Once in the queue: a repeated entry is dropped, the first kept.
      if (!queued.insert(w.key()).second) {
        log(fmt::format("dispatcher: load: dropping repeated queue entry issue={} repo={}", w.Evt.Issue,
                        w.Evt.Repo));
        continue;
      }
      // A slot already has this work: the waiting copy is its past.
      if (taken.count(w.key())) {
        log(fmt::format("dispatcher: load: dropping queue entry issue={} repo={}: a slot already works on it",
                        w.Evt.Issue, w.Evt.Repo));
        continue;
      }
      queue_.push_back(std::move(w));
      ++restored;
    }
    log(fmt::format("dispatcher: load: restored {} queued items", restored));
  }
  // Its agent went with its listener; the request is still owed.
  for (auto it = orphaned.rbegin(); it != orphaned.rend(); ++it) {
    const WorkKey k = it->key();
    if (taken.count(k)) continue;
    // The queued copy kept with a hand-out is that hand-out's request or
    // an older one on the issue: the slot's is the one to run.
    auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const queuedWork& w) { return w.key() == k; });
    if (waiting != queue_.end()) {
      *waiting = *it;
      continue;
    }
    log(fmt::format("dispatcher: load: issue={} repo={} back at the head of the queue: its slot did not answer",
                    k.issue, k.repo));
    queue_.push_front(*it);
  }
  ++version_;
  ++queueVersion_;
}

}  // namespace fenno
