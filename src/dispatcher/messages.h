#pragma once

#include <cstdint>
#include <string>

#include "shell/relay.h"

namespace fenno {

// The messages the dispatcher POSTs to a slot's /wakeup: compact JSON,
// members in ascending byte order of their keys.
std::string encodeDispatchMessage(const std::string& selfURL, const std::string& intent,
                                  const std::string& slotToken, const std::string& matrixBotToken,
                                  const wakeupEvent& evt);
std::string encodeStopMessage(const std::string& repo, int64_t issue);

}  // namespace fenno
