#include "os/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "os/files.h"

namespace fenno {

Error notifySocket(const std::string& address, std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof sa.sun_path || (address[0] != '/' && address[0] != '@')) {
    return makeError("notify socket " + quote(address) + ": not a socket path");
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError("notify socket: " + errnoText(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  int sendErr = errno;
  ::close(fd);
  if (n < 0) return makeError("notify socket " + address + ": " + errnoText(sendErr));
  return {};
}

Error notifyServiceManager(std::string_view state) {
  std::string address = getenvString("NOTIFY_SOCKET");
  if (address.empty()) return {};
  return notifySocket(address, state);
}

void notifyServiceManagerOrWarn(std::string_view state) {
  if (Error err = notifyServiceManager(state)) warnLine(err.message());
}

}  // namespace fenno
