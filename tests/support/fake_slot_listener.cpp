#include "support/fake_slot_listener.h"

#include <httplib.h>

namespace fenno::fakes {

FakeSlotListener::FakeSlotListener(std::string slotName)
    : name_(std::move(slotName)),
      reported_(name_),
      server_([this](const httplib::Request& req, httplib::Response& res) {
        Recorded r{req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                   req.body, {req.params.begin(), req.params.end()}};
        if (req.path == "/healthz") {
          health_.add(std::move(r));
          std::string reported;
          {
            std::lock_guard lock(mu_);
            reported = reported_;
          }
          switch (healthz_.load()) {
            case Healthz::named:
              res.set_content("{\"slot\":\"" + reported + "\",\"status\":\"ok\"}\n", "application/json");
              break;
            case Healthz::emptyBody:
              break;
            case Healthz::notJson:
              res.set_content("hello", "text/plain");
              break;
            case Healthz::noSlotKey:
              res.set_content("{\"status\":\"ok\"}\n", "application/json");
              break;
            case Healthz::status500:
              res.status = 500;
              res.set_content("broken\n", "text/plain");
              break;
          }
          return;
        }
        if (req.path == "/wakeup" && req.method == "POST") {
          int status;
          std::string body;
          {
            std::lock_guard lock(mu_);
            status = wakeupStatus_;
            body = wakeupBody_;
          }
          wakeups_.add(std::move(r));
          res.status = status;
          if (!body.empty()) res.set_content(body, "text/plain");
          return;
        }
        res.status = 404;
      }) {}

void FakeSlotListener::reportName(std::string name) {
  std::lock_guard lock(mu_);
  reported_ = std::move(name);
}

void FakeSlotListener::answerWakeup(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeupStatus_ = status;
  wakeupBody_ = std::move(body);
}

}  // namespace fenno::fakes
