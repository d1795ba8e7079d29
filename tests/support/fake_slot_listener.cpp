#include "support/fake_slot_listener.h"

#include "base/json.h"

namespace fenno::test {

FakeSlotListener::FakeSlotListener(std::string slotName) : name_(std::move(slotName)), reported_(name_) {
  server_.onHandler("", "/healthz", [this](const test::RecordedRequest& req) {
    health_.add(recordedFrom(req));
    std::string reported, work;
    {
      std::lock_guard lock(mu_);
      reported = reported_;
      work = work_;
    }
    switch (healthz_.load()) {
      case Healthz::named:
        return test::FakeResponse::json(200, "{\"slot\":\"" + reported + "\",\"status\":\"ok\"" + work + "}\n");
      case Healthz::emptyBody:
        return test::FakeResponse::text(200, "");
      case Healthz::notJson:
        return test::FakeResponse::text(200, "hello");
      case Healthz::noSlotKey:
        return test::FakeResponse::json(200, "{\"status\":\"ok\"}\n");
      case Healthz::status500:
        break;
    }
    return test::FakeResponse::text(500, "broken\n");
  });
  server_.onHandler("POST", "/wakeup", [this](const test::RecordedRequest& req) {
    Recorded rec = recordedFrom(req);  // stamped now, on arrival
    test::FakeResponse answer;
    {
      std::lock_guard lock(mu_);
      answer = test::FakeResponse::text(wakeupStatus_, wakeupBody_);
    }
    wakeups_.add(std::move(rec));
    return answer;
  });
}

void FakeSlotListener::reportName(std::string name) {
  std::lock_guard lock(mu_);
  reported_ = std::move(name);
}

void FakeSlotListener::reportAssignment(int64_t id, const std::string& request, const std::string& repo,
                                        int64_t issue, const std::string& since) {
  Json w = Json::object();
  w["assignment"] = id;
  w["assigned_repo"] = repo;
  w["assigned_issue"] = issue;
  w["assigned_at"] = since;
  w["request"] = request;
  std::string members = jsonEncode(w);  // {"k":v,...}: keep the members
  members.front() = ',';
  members.pop_back();
  std::lock_guard lock(mu_);
  work_ = std::move(members);
}

void FakeSlotListener::answerWakeup(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeupStatus_ = status;
  wakeupBody_ = std::move(body);
}

}  // namespace fenno::test
