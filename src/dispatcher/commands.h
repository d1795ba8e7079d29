#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "dispatcher/model.h"

namespace cli {
class Command;
}

namespace fenno {

// Adds `dispatcher run` and `dispatcher broadcast` to the tree.
void addDispatcherCommands(cli::Command& root);

// "name=URL" values of --slot, in order.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// "name=token" values of --slot-token; errors never show the token.
Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// Gives every slot `shared`, then "name=secret" values (named `what` in
// errors, which never show the secret) their own.
Error applySlotSecrets(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                       std::string_view what, const std::string& shared);

}  // namespace fenno
