#pragma once

// Which local user is at the other end of a loopback TCP connection, read
// from the kernel's socket tables: a route that hands out secrets serves
// only its own user's processes, not every account on the host.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// The owner of the client socket of a connection that `serverPort` on this
// host accepted from `remoteAddr` ("ip:port", "[ip6]:port"), looked up in
// `procNet`/tcp and tcp6.
Result<uid_t> loopbackPeerOwner(std::string_view remoteAddr, int serverPort,
                                const std::string& procNet = "/proc/net");

// Whether the peer of such a connection runs as this process's user or as
// root; false also when the owner can't be found.
bool peerIsOwnUser(std::string_view remoteAddr, int serverPort);

}  // namespace fenno
