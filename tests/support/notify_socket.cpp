/*
 * Binds a Unix datagram socket once in the constructor and then hands out one datagram per
 * receive() call, with a failed bind visible through bound() alone.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace fenno::test {

NotifySocket::NotifySocket(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for a closing NUL, so a path that fills sun_path is refused unbound.
  if (fd_ < 0 || address_.empty() || address_.size() >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') sa.sun_path[0] = '\0';
  // The length counts the name's bytes alone: in the abstract namespace trailing zeros would
  // belong to the name, so "@ab" must pass 3 bytes after the offset.
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size())) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "(nothing)";
  char buf[512];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace fenno::test
