#pragma once

// Source addresses that a service takes unsigned records from: IPv4 and IPv6
// CIDR blocks ("10.0.0.0/8", "fd00::/8"); a bare address is a block of one.
// An IPv4 address mapped into IPv6 (::ffff:10.1.2.3), as a dual-stack socket
// reports IPv4 peers, is judged as the IPv4 address.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenno {

class SourceList {
 public:
  // `what` names the values in errors: `invalid --allow-from "10.0.0/8":
  // expected an address or CIDR block such as 10.0.0.0/8 or fd00::/8`.
  static Result<SourceList> parse(const std::vector<std::string>& values, std::string_view what);

  bool empty() const { return blocks_.empty(); }
  std::size_t size() const { return blocks_.size(); }
  // Whether the address (no port) lies in one of the blocks.
  bool contains(std::string_view address) const;
  // The same for a peer written "ip:port" or "[ip6]:port".
  bool containsPeer(std::string_view remoteAddr) const;

 private:
  struct Block {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
    int bits = 0;
  };
  std::vector<Block> blocks_;
};

// Whether a listen address keeps a service on this host: a loopback address
// or "localhost". The empty address and 0.0.0.0 are every interface.
bool isLoopbackListenAddress(std::string_view host);
// "0.0.0.0:19999" for the empty address, "[::]:19999" for IPv6.
std::string listenAddressText(std::string_view host, int port);

}  // namespace fenno
