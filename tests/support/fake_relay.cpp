/*
 * Answers requests with one scripted status and body and logs what came in; answer() swaps the
 * script while the server runs.
 */
#include "support/fake_relay.h"

#include <httplib.h>

namespace fenno::fakes {

ScriptedRecorder::ScriptedRecorder()
    : server_([this](const httplib::Request& req, httplib::Response& res) {
        int status;
        std::string body;
        {
          // Copies both under one lock, so a status is never paired with the body of another
          // answer() call.
          std::lock_guard lock(mu_);
          status = status_;
          body = body_;
        }
        log_.add(Recorded{req.method, req.path, req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.body, {req.params.begin(), req.params.end()}});
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
      }) {}

void ScriptedRecorder::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

}  // namespace fenno::fakes
