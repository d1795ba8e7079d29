#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/relay.h"

namespace fenno {

// The messages the dispatcher POSTs to a slot's /wakeup: compact JSON,
// members in ascending byte order of their keys.
// `assignment` (when not 0) and the event's request id (when known) go in
// as "assignment" and "request"; without them the bytes are as before.
std::string encodeDispatchMessage(const std::string& selfURL, const std::string& intent,
                                  const std::string& slotToken, const std::string& matrixBotToken,
                                  const wakeupEvent& evt, int64_t assignment = 0);
std::string encodeStopMessage(const std::string& repo, int64_t issue, const std::string& request = {},
                              int64_t assignment = 0);

// Every comment the dispatcher posts ends with this line. Forgejo renders it
// as nothing, and it lets the dispatcher tell its own acknowledgements,
// which echo the intent and come back through the relay like any comment,
// from requests. Agents post with the same bot accounts, so the author
// can't tell them apart.
inline constexpr std::string_view ackMarker = "<!-- fenno:ack -->";
// The body with the marker as its last line; one for a request left
// waiting in the queue says so ("<!-- fenno:ack queued -->"), so that a
// dispatcher that lost its state file can tell from Forgejo which requests
// are done with and which still wait.
std::string withAckMarker(std::string_view body, bool waiting = false);
// True when the comment's last line (trailing blanks ignored) is exactly a
// marker. A quoted acknowledgement ("> <!-- ... -->") or one with more text
// after it is a person's comment and is read as usual.
bool isOwnAcknowledgement(std::string_view comment);
// The same, for an acknowledgement of a request left waiting.
bool isWaitingAcknowledgement(std::string_view comment);

}  // namespace fenno
