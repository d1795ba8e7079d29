#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenno {

// The digits after the last hyphen when the slot name ends in "-<digits>"
// (leading zeros kept), else nothing.
std::optional<std::string> slotNumber(std::string_view slot);

// The bot user name of a slot: "<slot>-bot" without an operator, otherwise
// "claude-<operator>-<N>" (or "claude-<operator>-<slot>" when the slot has no
// number).
std::string slotUsername(std::string_view op, std::string_view slot);

}  // namespace fenno
