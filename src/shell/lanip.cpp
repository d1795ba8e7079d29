#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "os/files.h"
#include "shell/relay.h"

namespace fenno {

namespace {

// Returns the IPv4 form of an address, if it has one.
bool ipv4Of(const sockaddr* sa, in_addr& out) {
  // getifaddrs leaves the address null for an interface that has none.
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      // In a mapped address the IPv4 part is the last 4 of 16 bytes, already in network order.
      std::memcpy(&out, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> lanIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return makeError("route ip+net: netlinkrib: " + errnoText(errno));
  // Interfaces in index order, each with its addresses in listed order, the
  // way the kernel reports them interface by interface.
  std::vector<unsigned> indexes;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    unsigned idx = if_nametoindex(a->ifa_name);
    bool seen = false;
    for (unsigned i : indexes) seen = seen || i == idx;
    if (!seen) indexes.push_back(idx);
  }
  std::sort(indexes.begin(), indexes.end());
  std::string found;
  for (unsigned idx : indexes) {
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
      if (if_nametoindex(a->ifa_name) != idx) continue;
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      in_addr v4{};
      if (!ipv4Of(a->ifa_addr, v4)) continue;
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
    }
    // Leaves the loop instead of returning, so that the list is still freed.
    if (!found.empty()) break;
  }
  ::freeifaddrs(list);
  if (found.empty()) return makeError("no non-loopback IPv4 address found");
  return found;
}

}  // namespace fenno
