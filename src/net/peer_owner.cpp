#include "net/peer_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "net/peer_address.h"

namespace fenno {

namespace {

// An address as the tables print it: each 32-bit word of the network-order
// bytes as the host reads it, in upper-case hex, then ":" and the port.
std::string tableAddress(const unsigned char* bytes, std::size_t n, int port) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  char p[6];
  std::snprintf(p, sizeof p, "%04X", port);
  return out + ":" + p;
}

// The uid of the row whose local address is `local` and whose remote port
// is `remotePort`, or -1.
long long findOwner(const std::string& table, const std::string& local, int remotePort) {
  std::ifstream in(table);
  std::string line;
  char want[6];
  std::snprintf(want, sizeof want, "%04X", remotePort);
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc != local) continue;
    const auto colon = rem.rfind(':');
    if (colon == std::string::npos || rem.substr(colon + 1) != want) continue;
    long long owner = -1;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    return ec == std::errc() && end == uid.data() + uid.size() ? owner : -1;
  }
  return -1;
}

}  // namespace

Result<uid_t> loopbackPeerOwner(std::string_view remoteAddr, int serverPort, const std::string& procNet) {
  const std::string host = peerHost(remoteAddr);
  const auto colon = remoteAddr.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos) {
    const std::string_view digits = remoteAddr.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) port = -1;
  }
  if (port < 0 || port > 65535) return makeError("peer " + std::string(remoteAddr) + " has no port");

  // Both tables where the client may be: an IPv4 client of a dual-stack
  // socket shows as a mapped address on our side.
  std::vector<std::pair<std::string, std::string>> lookups;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    lookups.emplace_back("/tcp", tableAddress(reinterpret_cast<const unsigned char*>(&v4), 4, port));
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    lookups.emplace_back("/tcp6", tableAddress(v6.s6_addr, 16, port));
    if (IN6_IS_ADDR_V4MAPPED(&v6)) lookups.emplace_back("/tcp", tableAddress(v6.s6_addr + 12, 4, port));
  } else {
    return makeError("peer " + std::string(remoteAddr) + " is not an IP address");
  }
  for (const auto& [table, local] : lookups) {
    const long long uid = findOwner(procNet + table, local, serverPort);
    if (uid >= 0) return static_cast<uid_t>(uid);
  }
  return makeError("no socket of this host is the peer " + std::string(remoteAddr));
}

bool peerIsOwnUser(std::string_view remoteAddr, int serverPort) {
  auto owner = loopbackPeerOwner(remoteAddr, serverPort);
  return owner.ok() && (*owner == ::geteuid() || *owner == 0);
}

}  // namespace fenno
