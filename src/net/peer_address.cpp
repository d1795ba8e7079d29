/*
 * Cuts the host out of a peer's text and tests it for loopback. An IPv6 peer needs its brackets:
 * of a bare "::1" the cut at the last colon leaves ":", which doesn't parse.
 */
#include "net/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace fenno {

std::string peerHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

bool isLoopbackPeer(std::string_view remoteAddr) {
  const std::string host = peerHost(remoteAddr);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace fenno
