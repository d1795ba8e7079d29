#include "agent/wakeup_bridge.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/defaults.h"
#include "base/json.h"
#include "base/log.h"
#include "matrix/sync.h"
#include "shell/credentials.h"

namespace fenno {

// Shared by the bridge and its loop thread, so that a loop still inside a
// long poll when the listener stops never touches freed memory.
struct WakeupBridge::Impl {
  CancelContext ctx;
  std::shared_ptr<matrixSyncer> syncer;
  std::thread loop;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // no notification is delivered once set
  bool loopDone = false;
  Notify notify;
};

WakeupBridge::WakeupBridge(const std::string& slot, Notify notify) {
  auto creds = loadSlotCredentials(slot);
  if (!creds.ok() || creds->MatrixToken.empty()) return;
  auto impl = std::make_shared<Impl>();
  impl->notify = std::move(notify);
  std::weak_ptr<Impl> weak = impl;
  auto onMessage = [weak](const std::string& room, const std::string& sender, const std::string& text) {
    auto self = weak.lock();
    if (!self) return;
    Json body = Json::object();
    body["comment"] = text;
    body["event"] = "matrix_message";
    body["matrix_room_id"] = room;
    body["matrix_source"] = true;
    body["user"] = sender;
    std::lock_guard<std::mutex> lock(self->mu);
    // Chat messages are never filtered: every one gives a line.
    if (!self->stopped) self->notify(jsonEncode(body));
  };
  auto logf = [](const std::string& line) { stderrWrite(line + "\n"); };
  impl->syncer = newMatrixSyncer(newMatrixSyncClient(defaultMatrixURL(), creds->MatrixToken), creds->MatrixMXID,
                                 false, onMessage, logf);
  impl->loop = std::thread([impl] {
    if (auto err = impl->syncer->Run(impl->ctx)) stderrWrite("matrix sync exited: " + err.message() + "\n");
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->loopDone = true;
    impl->cv.notify_all();
  });
  impl_ = std::move(impl);
  stderrWrite("matrix sync started as " + creds->MatrixMXID + "\n");
}

WakeupBridge::~WakeupBridge() { stop(); }

void WakeupBridge::watchRoomOf(std::string_view body) {
  if (!impl_) return;
  auto parsed = jsonParse(body);
  if (!parsed.ok() || !parsed->is_object()) return;
  auto it = parsed->find("matrix_room_id");
  if (it == parsed->end() || !it->is_string()) return;
  const auto room = it->get<std::string>();
  if (!room.empty()) impl_->syncer->AddRoom(room);
}

void WakeupBridge::stop() {
  if (!impl_ || !impl_->loop.joinable()) return;
  impl_->ctx.cancel();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->stopped = true;
  // The loop ends at its next check; a long poll in flight may hold it for
  // seconds, and the listener does not wait for that.
  bool done = impl_->cv.wait_for(lock, std::chrono::seconds(1), [this] { return impl_->loopDone; });
  lock.unlock();
  if (done) {
    impl_->loop.join();
  } else {
    impl_->loop.detach();
  }
}

}  // namespace fenno
