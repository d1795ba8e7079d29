/*
 * Parses CIDR text into blocks of family, bytes and bit count, and matches addresses against them.
 * Blocks, peers and listen addresses go through the same parser, which turns mapped IPv4 into
 * IPv4, so both sides of a comparison have one form. Parsing stops at the first bad value and
 * returns no partial list.
 */
#include "net/source_list.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "net/peer_address.h"

namespace fenno {

namespace {

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// An IPv4 or IPv6 address, with mapped IPv4 turned into IPv4.
std::optional<Address> parseAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    return a;
  }
  std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  return a;
}

bool prefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<SourceList> SourceList::parse(const std::vector<std::string>& values, std::string_view what) {
  SourceList out;
  for (const std::string& v : values) {
    auto bad = [&] {
      return makeError("invalid " + std::string(what) + " " + quote(v) +
                       ": expected an address or CIDR block such as 10.0.0.0/8 or fd00::/8");
    };
    const auto slash = v.find('/');
    auto addr = parseAddress(std::string_view(v).substr(0, slash));
    if (!addr) return bad();
    // A block written in IPv6 around mapped IPv4 counts its bits from the IPv4 part.
    const bool writtenV6 = v.substr(0, slash).find(':') != std::string::npos;
    const int width = writtenV6 ? 128 : 32;
    int bits = width;
    if (slash != std::string::npos) {
      std::string_view b = std::string_view(v).substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      // The digits must fill the text after the slash, so "/", "/8x" and "/-1" are refused.
      if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > width) return bad();
    }
    if (addr->v4 && writtenV6) {
      if (bits < 96) return bad();
      bits -= 96;
    }
    out.blocks_.push_back(Block{addr->v4, addr->bytes, bits});
  }
  return out;
}

bool SourceList::contains(std::string_view address) const {
  auto addr = parseAddress(address);
  if (!addr) return false;
  for (const Block& b : blocks_) {
    if (b.v4 == addr->v4 && prefixMatches(b.bytes, addr->bytes, b.bits)) return true;
  }
  return false;
}

bool SourceList::containsPeer(std::string_view remoteAddr) const { return contains(peerHost(remoteAddr)); }

bool isLoopbackListenAddress(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = parseAddress(host);
  if (!addr) return false;
  if (addr->v4) return addr->bytes[0] == 127;
  static const std::array<uint8_t, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return addr->bytes == loopback6;
}

std::string listenAddressText(std::string_view host, int port) {
  std::string h = host.empty() ? std::string("0.0.0.0") : std::string(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace fenno
