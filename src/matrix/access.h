#pragma once

// Which Matrix users may reach the agents: with an allow list, chat messages
// from others are dropped and only their invitations are accepted.

#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace fenno {

// An empty list lets everyone in; otherwise user IDs compare exactly.
bool matrixUserAllowed(const std::set<std::string>& allowed, std::string_view mxid);

// Who invited `mxid` into a room, from the room's entry in a /sync answer's
// invite map: the sender of the m.room.member invite event for `mxid` in its
// invite_state. Empty when the entry names none, or when such events name
// different senders.
std::string inviterOf(const Json& inviteRoom, std::string_view mxid);

}  // namespace fenno
