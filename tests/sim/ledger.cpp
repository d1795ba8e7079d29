#include "sim/ledger.h"

#include <fmt/format.h>

namespace fenno::sim {

void RequestLedger::made(int request, std::string what, std::string alike, bool settles) {
  requests_[request].what = std::move(what);
  requests_[request].alike = std::move(alike);
  requests_[request].settles = settles;
}

std::string RequestLedger::started(int request, const std::string& slot, int64_t assignment) {
  auto found = requests_.find(request);
  if (found == requests_.end()) return {};  // not one the world made (cannot happen)
  Request& r = found->second;
  // The same agent under a new assignment has moved on from its old work.
  std::set<int>& mine = runs_[slot];
  for (auto it = mine.begin(); it != mine.end();) {
    Run& old = requests_[*it].runs.back();
    if (old.assignment != assignment) {
      old.end = "superseded";
      it = mine.erase(it);
    } else {
      ++it;
    }
  }
  for (const Run& run : r.runs) {
    if (!run.end.empty()) continue;
    if (run.slot == slot && run.assignment == assignment) return {};  // the same run, told again
    return fmt::format("request {} ({}) runs twice at once: on {} under assignment {} and on {} under {}", request,
                       r.what, run.slot, run.assignment, slot, assignment);
  }
  r.runs.push_back({slot, assignment, {}});
  mine.insert(request);
  return {};
}

void RequestLedger::ended(const std::string& slot, const std::string& how) {
  auto it = runs_.find(slot);
  if (it == runs_.end()) return;
  for (int request : it->second) requests_[request].runs.back().end = how;
  it->second.clear();
}

void RequestLedger::answered(int request, const std::string& why) {
  auto it = requests_.find(request);
  if (it == requests_.end()) return;
  if (it->second.answer.empty()) {
    it->second.answer = why;
  } else if (!it->second.alike.empty()) {
    ++spare_[it->second.alike];
  }
}

void RequestLedger::answeredAll(const std::string& slot, int64_t assignment, const std::string& why) {
  for (auto& [id, r] : requests_) {
    for (const Run& run : r.runs) {
      if (run.slot == slot && run.assignment == assignment && r.answer.empty()) r.answer = why;
    }
  }
}

bool RequestLedger::ranUnder(const std::string& slot, int64_t assignment, int request) const {
  auto it = requests_.find(request);
  if (it == requests_.end()) return false;
  for (const Run& run : it->second.runs) {
    if (run.slot == slot && run.assignment == assignment && run.end != "gone") return true;
  }
  return false;
}

void RequestLedger::supersede(int older, int newer) {
  auto it = requests_.find(older);
  if (it != requests_.end() && older != newer) it->second.supersededBy = newer;
}

bool RequestLedger::settledOne(int request, int depth) const {
  auto it = requests_.find(request);
  if (it == requests_.end() || depth > 1000) return false;
  const Request& r = it->second;
  if (!r.answer.empty()) return true;
  if (!r.runs.empty() && (r.runs.back().end == "done" || r.runs.back().end == "stopped")) return true;
  return r.supersededBy != 0 && settledOne(r.supersededBy, depth + 1);
}

std::string RequestLedger::settled() const {
  std::map<std::string, int> spare = spare_;
  for (const auto& [id, r] : requests_) {
    if (!r.settles || settledOne(id, 0)) continue;
    if (!r.alike.empty() && spare[r.alike] > 0) {
      --spare[r.alike];
      continue;
    }
    std::string runs;
    for (const Run& run : r.runs)
      runs += fmt::format(" {}/{}:{}", run.slot, run.assignment, run.end.empty() ? "live" : run.end);
    std::string chain;
    for (int next = r.supersededBy, n = 0; next != 0 && n < 20; next = requests_.at(next).supersededBy, ++n)
      chain += fmt::format(" -> {}", next);
    return fmt::format("request {} ({}) was neither run to its end by an agent nor answered (runs:{}{})", id, r.what,
                       runs.empty() ? " none" : runs, chain.empty() ? "" : "; taken over:" + chain);
  }
  return {};
}

}  // namespace fenno::sim
