#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

struct SlotInfo {
  std::string name;  // the slot directory's name, e.g. "fenno-slot-3"
  int64_t port = 0;  // the slot's wakeup listener port
};

// Listener port of slot N.
int64_t slotPort(int64_t n);
// Walks from `path` upward to the nearest fenno-slot-N directory.
Result<SlotInfo> slotInfoFromPath(std::string_view path);
// slotInfoFromPath of the working directory.
Result<SlotInfo> currentSlotInfo();

}  // namespace fenno
