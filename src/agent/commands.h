#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {
class Command;
}

namespace fenno {

// Adds the `agent` group and its commands to the tree.
void addAgentCommands(cli::Command& root);

// Pieces of the group, one file each.
void addRelayCommands(cli::Command& agent);
void addSlotCommands(cli::Command& agent);
void addWakeupCommand(cli::Command& agent);

// POSTs the slot-free notice to <dispatcherURL>/slot/free, once.
Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot);
// The same naming the assignment it ends (0: none), tried again with
// backoff for up to `retryFor` while the dispatcher is unreachable or
// answers 5xx.
Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot, int64_t assignment,
                           std::chrono::milliseconds retryFor);
// Reads a pull-request number the way a general integer scan does (sign,
// decimal, 0x/0o/0b prefixes, leading-0 octal; trailing text ignored).
bool scanInteger(std::string_view text, int64_t& out);

}  // namespace fenno
