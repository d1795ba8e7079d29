#pragma once

// The service manager's readiness protocol: "READY=1" once a service
// serves, "STOPPING=1" when it begins to stop, each one datagram to the
// socket named by $NOTIFY_SOCKET (a path, or "@name" in the abstract
// namespace). Without that variable there is no one to tell.

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// Sends `state` to $NOTIFY_SOCKET; no error when the variable is unset.
Error notifyServiceManager(std::string_view state);
// notifyServiceManager, with a failure written as a "warning: " line.
void notifyServiceManagerOrWarn(std::string_view state);
// The same, to an explicit socket address.
Error notifySocket(const std::string& address, std::string_view state);

}  // namespace fenno
