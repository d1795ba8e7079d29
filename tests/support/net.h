#pragma once

#include <chrono>
#include <string>

namespace fenno::test {

// A port on 127.0.0.1 that refuses connections for as long as this lives:
// bound (so nobody else gets it) but not listening. `shared`: a server that
// binds it on purpose (with SO_REUSEADDR) may listen on it meanwhile; once
// that server is gone the port refuses again, and no other server that asks
// the system for a port gets it.
class ClosedPort {
 public:
  explicit ClosedPort(bool shared = false);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// True once something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Sends `data` to 127.0.0.1:port over a fresh connection, closes the
// writing side (as a client cut off in mid-body does) and returns all that
// comes back until the peer closes (at most 5 seconds).
std::string sendAndHalfClose(int port, const std::string& data);

}  // namespace fenno::test
