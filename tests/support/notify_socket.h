#pragma once

// A service manager's notify socket: a datagram socket bound at a path or,
// with "@name", in the abstract namespace. Services send "READY=1" and
// "STOPPING=1" to it.

#include <chrono>
#include <string>

namespace fenno::test {

class NotifySocket {
 public:
  explicit NotifySocket(std::string address);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }
  // The next datagram, or "(nothing)" after `timeout`.
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace fenno::test
