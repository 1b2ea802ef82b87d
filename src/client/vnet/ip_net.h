// An IP network (address and prefix length) as the virtual network's routes use it.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/asio.h"
#include "base/error.h"

namespace brindlow::vnet {

struct IPNet {
  asio::ip::address Addr;  // the network's first address (host bits cleared)
  int PrefixLen = 0;

  bool Contains(const asio::ip::address& a) const;
  // "10.0.0.0/24", "fd00::/64".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// The network of one address with a full-length mask (/32 or /128).
IPNet HostNet(const asio::ip::address& a);
// "address/prefix": the address itself and the network it lies in, as a CIDR text
// gives both (the host part is kept in the first, cleared in the second).
struct InterfaceAddr {
  asio::ip::address Addr;
  IPNet Net;
};
Result<InterfaceAddr> ParseCIDR(std::string_view text);

}  // namespace brindlow::vnet
