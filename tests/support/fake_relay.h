#pragma once

// Stand-ins for the webhook relay and the Forgejo comment API: they record
// every request and answer with a scripted status and body. They never call
// the URLs registered with them.

#include <mutex>
#include <string>

#include "support/loopback_server.h"
#include "support/recorded.h"

namespace fenno::fakes {

class ScriptedRecorder {
 public:
  ScriptedRecorder();
  std::string url() const { return server_.url(); }
  void answer(int status, std::string body);
  void stop() { server_.stop(); }
  const RecordLog& requests() const { return log_; }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  RecordLog log_;
  LoopbackServer server_;
};

// The relay: POST /register registers, DELETE /register withdraws.
class FakeRelay : public ScriptedRecorder {};

// Forgejo: POST /api/v1/repos/{owner}/{name}/issues/{n}/comments.
class FakeForgejo : public ScriptedRecorder {
 public:
  FakeForgejo() { answer(201, "{\"id\":1}"); }
};

}  // namespace fenno::fakes
