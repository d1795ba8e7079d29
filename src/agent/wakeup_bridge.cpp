#include "agent/wakeup_bridge.h"

#include <mutex>

#include "settings/defaults.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "matrix/access.h"
#include "matrix/sync.h"
#include "shell/credentials.h"

namespace fenno {

// Shared by the bridge and its loop, so that a message that arrives while
// the listener stops never touches freed memory.
struct WakeupBridge::Impl {
  std::string mxid;
  std::shared_ptr<matrixSyncer> syncer;

  std::mutex mu;
  bool stopped = false;  // guarded by mu; no notification is delivered once set
  Notify notify;
};

WakeupBridge::WakeupBridge(const std::string& slot, std::set<std::string> allowedUsers, Notify notify) {
  auto creds = loadSlotCredentials(slot);
  if (!creds.ok() || creds->MatrixToken.empty()) return;
  auto impl = std::make_shared<Impl>();
  impl->notify = std::move(notify);
  impl->mxid = creds->MatrixMXID;
  // Weak, because the Impl owns the syncer that is given this callback: a strong pointer here
  // would form a cycle and keep both alive.
  std::weak_ptr<Impl> weak = impl;
  auto onMessage = [weak, allowedUsers](const std::string& room, const std::string& sender,
                                        const std::string& text) {
    auto self = weak.lock();
    if (!self) return;
    if (!matrixUserAllowed(allowedUsers, sender)) {
      stderrWrite("matrix sync: not bridging a message from " + quote(sender) + " in " + room +
                  ": not an allowed user\n");
      return;
    }
    Json body = Json::object();
    body["comment"] = text;
    body["event"] = "matrix_message";
    body["matrix_room_id"] = room;
    body["matrix_source"] = true;
    body["user"] = sender;
    // Held across the callback, so stop() waits for a delivery in progress and any later message
    // sees the flag. The callback must not call stop(), which would lock this mutex again.
    std::lock_guard<std::mutex> lock(self->mu);
    // Chat messages are never filtered: every one gives a line.
    if (!self->stopped) self->notify(jsonEncode(body));
  };
  auto logf = [](const std::string& line) { stderrWrite(line + "\n"); };
  impl->syncer = newMatrixSyncer(newMatrixSyncClient(defaultMatrixURL(), creds->MatrixToken),
                                 creds->MatrixMXID, false, onMessage, logf);
  impl->syncer->allowedUsers = std::move(allowedUsers);
  impl_ = std::move(impl);
}

WakeupBridge::~WakeupBridge() { stop(); }

void WakeupBridge::start(TaskGroup& tasks) {
  if (!impl_) return;
  // The task holds its own share of the Impl, so the loop may outlast the bridge object.
  tasks.spawn("matrix sync", [impl = impl_](const CancelContext& stop) {
    if (auto err = impl->syncer->Run(stop)) stderrWrite("matrix sync exited: " + err.message() + "\n");
  });
  stderrWrite("matrix sync started as " + impl_->mxid + "\n");
}

void WakeupBridge::watchRoomOf(std::string_view body) {
  if (!impl_) return;
  // Most notifications name no room: no parse for them. A body with any
  // escape might spell the key with one, so it is always looked at.
  if (body.find("matrix_room_id") == std::string_view::npos && body.find('\\') == std::string_view::npos) return;
  auto parsed = jsonParse(body);
  if (!parsed.ok() || !parsed->is_object()) return;
  auto it = parsed->find("matrix_room_id");
  if (it == parsed->end() || !it->is_string()) return;
  const auto room = it->get<std::string>();
  if (!room.empty()) impl_->syncer->AddRoom(room);
}

// Ends delivery only; the loop itself is told to end through its task's context.
void WakeupBridge::stop() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopped = true;
}

}  // namespace fenno
