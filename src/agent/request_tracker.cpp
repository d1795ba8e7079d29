#include "agent/request_tracker.h"

namespace fenno {

namespace {

std::string stringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t intMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Whether `body` can matter to the tracker: only a `request` or an
// `assignment` key, or a stop while an assignment is current, does. Keys
// are matched as bytes, so a body with any escape is always looked at.
bool mayMatter(std::string_view body, bool assigned) {
  constexpr auto npos = std::string_view::npos;
  return body.find('\\') != npos || body.find("request") != npos || body.find("assignment") != npos ||
         (assigned && body.find("stop") != npos);
}

}  // namespace

RequestTracker::Seen RequestTracker::classify(std::string_view body, const std::function<std::string()>& now) {
  // Most notifications carry neither key: no parse for them.
  if (!mayMatter(body, current_.has_value())) return Seen::passOn;
  auto parsed = jsonParse(body);
  if (!parsed.ok() || !parsed->is_object()) return Seen::passOn;
  const Json& m = *parsed;
  const std::string event = stringMember(m, "event");
  const std::string request = stringMember(m, "request");
  const int64_t assignment = intMember(m, "assignment");
  std::string key;  // repeats are told by their request; none without one
  if (!request.empty()) {
    key = event + '\x1f' + request + '\x1f' + std::to_string(assignment);
    if (seen_.count(key) > 0) return Seen::repeat;
  }
  // Not remembered: the dispatcher takes the refusal as "not delivered". A
  // follow-up from a record that names no comment carries no request, and
  // is refused all the same: passed on, it would set the stopped agent to
  // work again.
  if (event == "dispatch" && assignment > 0 && assignment == finishing_) return Seen::ended;
  if (event == "dispatch" && assignment > 0 && assignment == over_) return Seen::over;
  if (!key.empty()) remember(key);
  if (event == "dispatch" && assignment > 0 && (!current_ || current_->id != assignment)) {
    current_ = SlotAssignment{assignment, request, stringMember(m, "repo"), intMember(m, "issue"), now()};
    finishing_ = 0;
    changed_ = true;
  } else if (event == "stop") {
    // A stop names the assignment it ends, current or not; an older
    // dispatcher names only the work.
    const bool named = current_ && (assignment > 0 ? assignment == current_->id
                                                   : stringMember(m, "repo") == current_->repo &&
                                                         intMember(m, "issue") == current_->issue);
    const int64_t ended = assignment > 0 ? assignment : named ? current_->id : 0;
    if (ended != 0 && ended != over_) {
      over_ = ended;
      changed_ = true;
    }
    if (named) {
      current_.reset();
      finishing_ = 0;
      changed_ = true;
    }
  }
  return Seen::passOn;
}

bool RequestTracker::beginFinishing(int64_t assignment) {
  if (!current_ || assignment <= 0 || current_->id != assignment) return false;
  if (finishing_ != assignment) changed_ = true;
  finishing_ = assignment;
  return true;
}

bool RequestTracker::finish(int64_t assignment) {
  if (!current_ || assignment <= 0 || current_->id != assignment) return false;
  over_ = current_->id;
  current_.reset();
  finishing_ = 0;
  changed_ = true;
  return true;
}

void RequestTracker::remember(const std::string& key) {
  changed_ = true;
  seen_.insert(key);
  order_.push_back(key);
  while (order_.size() > keep_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

Json RequestTracker::snapshot() const {
  Json out = Json::object();
  if (current_) {
    Json a = Json::object();
    a["id"] = current_->id;
    a["request"] = current_->request;
    a["repo"] = current_->repo;
    a["issue"] = current_->issue;
    a["since"] = current_->since;
    out["assignment"] = a;
    if (finishing_ != 0) out["finishing"] = finishing_;
  } else {
    out["assignment"] = nullptr;
  }
  if (over_ != 0) out["over"] = over_;
  Json seen = Json::array();
  for (const auto& k : order_) seen.push_back(k);
  out["seen"] = seen;
  return out;
}

void RequestTracker::restore(const Json& snapshot) {
  order_.clear();
  seen_.clear();
  current_.reset();
  finishing_ = 0;
  over_ = 0;
  if (!snapshot.is_object()) return;
  over_ = intMember(snapshot, "over");
  auto seen = snapshot.find("seen");
  if (seen != snapshot.end() && seen->is_array()) {
    for (const auto& k : *seen) {
      if (k.is_string()) remember(k.get<std::string>());
    }
  }
  auto a = snapshot.find("assignment");
  if (a != snapshot.end() && a->is_object() && intMember(*a, "id") > 0) {
    current_ = SlotAssignment{intMember(*a, "id"), stringMember(*a, "request"), stringMember(*a, "repo"),
                              intMember(*a, "issue"), stringMember(*a, "since")};
    if (intMember(snapshot, "finishing") == current_->id) finishing_ = current_->id;
  }
}

}  // namespace fenno
