/*
 * Serves a scripted slot listener on a fake HTTP server, with one handler for /healthz and one for
 * /wakeup. The setters change the scripted state under mu_, and the handlers copy that state under
 * the same lock, so a test may change answers while the server runs. Requests go into separate
 * logs for health checks and wakeups.
 */
#include "support/fake_slot_listener.h"

#include "base/json.h"
#include "net/message_signature.h"

namespace fenno::test {

FakeSlotListener::FakeSlotListener(std::string slotName) : name_(std::move(slotName)), reported_(name_) {
  server_.onHandler("", "/healthz", [this](const test::RecordedRequest& req) {
    health_.add(recordedFrom(req));
    std::string reported, work, secret;
    {
      // Name, work and secret are copied under one lock, and the answer is then built and signed
      // without holding it.
      std::lock_guard lock(mu_);
      reported = reported_;
      work = work_;
      secret = secret_;
    }
    test::FakeResponse answer = test::FakeResponse::text(500, "broken\n");
    switch (healthz_.load()) {
      case Healthz::named:
        answer = test::FakeResponse::json(200, "{\"slot\":\"" + reported + "\",\"status\":\"ok\"" + work + "}\n");
        break;
      case Healthz::emptyBody:
        answer = test::FakeResponse::text(200, "");
        break;
      case Healthz::notJson:
        answer = test::FakeResponse::text(200, "hello");
        break;
      case Healthz::noSlotKey:
        answer = test::FakeResponse::json(200, "{\"status\":\"ok\"}\n");
        break;
      case Healthz::status500:
        // Leaves before the signing step, so this answer is unsigned even when a secret is set.
        return answer;
    }
    const std::string challenge = req.header("x-fenno-challenge");
    if (!secret.empty() && !challenge.empty()) {
      // The signature covers the challenge and the final body, so the body must not change after
      // this.
      auto sig = healthzSignature(secret, challenge, answer.body);
      if (sig.ok()) answer.headers.emplace_back("X-Fenno-Signature", *sig);
    }
    return answer;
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
  // Turns an object into members that fit after the status: {"request":"r"} becomes ,"request":"r"
  // and the handler adds the closing brace.
  members.front() = ',';
  members.pop_back();
  std::lock_guard lock(mu_);
  work_ = std::move(members);
}

void FakeSlotListener::signWith(std::string secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

void FakeSlotListener::answerWakeup(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeupStatus_ = status;
  wakeupBody_ = std::move(body);
}

}  // namespace fenno::test
