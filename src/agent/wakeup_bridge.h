#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "os/task_group.h"

namespace fenno {

// The listener's Matrix bridge: when the slot's credentials entry holds a
// Matrix token, a sync loop turns chat messages in the slot account's rooms
// into notifications. Without a token it does nothing.
class WakeupBridge {
 public:
  using Notify = std::function<void(const std::string& body)>;
  // `allowedUsers`: only their chat messages are bridged and only their
  // invitations accepted; empty: everyone's.
  WakeupBridge(const std::string& slot, std::set<std::string> allowedUsers, Notify notify);
  ~WakeupBridge();
  WakeupBridge(const WakeupBridge&) = delete;
  WakeupBridge& operator=(const WakeupBridge&) = delete;

  // Runs the loop as a task of `tasks` (which ends it by its stop) and says
  // so on standard error. Does nothing without a token.
  void start(TaskGroup& tasks);
  // Watches the room named by a notification's matrix_room_id, if any.
  void watchRoomOf(std::string_view body);
  // No notification is delivered after this returns.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fenno
