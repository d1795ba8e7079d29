#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace fenno {

// A transaction ID for a send: the clock in nanoseconds since the Unix
// epoch, strictly increasing within the process.
std::string matrixTransactionID();

// PUTs one m.text message into the room and prints the new event's ID.
Error matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                        const std::string& text);
// Prints the room's latest `limit` messages, oldest first: as lines, or with
// `json` as one JSON array.
Error matrixGetMessages(const std::string& homeserver, const std::string& token, const std::string& room,
                        int limit, bool json = false);

}  // namespace fenno
