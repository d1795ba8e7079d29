#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno::sandbox {

// A dispatcher's /slots and /queue answers as two small tables for people:
//   SLOT          STATUS  ISSUE
//   fenno-slot-1  busy    pelmark/fenno#12
//   queue: 1 waiting
//     pelmark/fenno#14  alice: document the relay
// Slot tokens are never part of it.
Result<std::string> statusTables(std::string_view slotsBody, std::string_view queueBody);

}  // namespace fenno::sandbox
