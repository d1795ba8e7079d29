#pragma once

#include <chrono>

namespace fenno::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace fenno::test
