#include "agent/wakeup_bridge.h"

namespace fenno {

struct WakeupBridge::Impl {};

WakeupBridge::WakeupBridge(const std::string&, Notify) {}
WakeupBridge::~WakeupBridge() = default;
void WakeupBridge::watchRoomOf(std::string_view) {}
void WakeupBridge::stop() {}

}  // namespace fenno
