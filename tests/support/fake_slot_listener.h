#pragma once

// A stand-in for a slot's wakeup listener: answers /healthz with its slot
// name (or as scripted) and records every /wakeup body with its arrival time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/fake_http_server.h"
#include "support/recorded.h"

namespace fenno::test {

class FakeSlotListener {
 public:
  enum class Healthz { named, emptyBody, notJson, noSlotKey, status500 };

  explicit FakeSlotListener(std::string slotName);

  std::string url() const { return server_.url(); }
  // "name=url", the dispatcher's --slot value.
  std::string slotFlag() const { return name_ + "=" + url(); }
  const std::string& name() const { return name_; }

  void setHealthz(Healthz mode) { healthz_ = mode; }
  // The name reported at /healthz (default: the slot name).
  void reportName(std::string name);
  // The assignment /healthz reports as the slot's current work, with the
  // keys the real listener uses (default: none).
  void reportAssignment(int64_t id, const std::string& request, const std::string& repo, int64_t issue,
                        const std::string& since);
  // Signs /healthz answers to a challenge with `secret`, as a listener
  // started with it does (default: none, the answers go unsigned).
  void signWith(std::string secret);
  // Status and body of /wakeup answers (default 200, empty).
  void answerWakeup(int status, std::string body);
  // Refuses connections from now on, like a listener that went away.
  void stop() { server_.stop(); }

  const RecordLog& wakeups() const { return wakeups_; }
  const RecordLog& healthChecks() const { return health_; }

 private:
  std::string name_;
  std::atomic<Healthz> healthz_{Healthz::named};
  mutable std::mutex mu_;
  std::string reported_;
  std::string work_;  // JSON members after the name, each with a leading comma
  std::string secret_;
  int wakeupStatus_ = 200;
  std::string wakeupBody_;
  RecordLog wakeups_;
  RecordLog health_;
  test::FakeHttpServer server_;  // last: stops before the state it uses goes
};

}  // namespace fenno::test
