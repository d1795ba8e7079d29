#pragma once

#include <string>
#include <string_view>

namespace fenno {

// The address part of a peer written "ip:port" or "[ip6]:port".
std::string peerHost(std::string_view remoteAddr);

// Whether a peer ("ip:port", "[ip6]:port") is on this host's loopback:
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6. Anything that doesn't
// parse is not.
bool isLoopbackPeer(std::string_view remoteAddr);

}  // namespace fenno
