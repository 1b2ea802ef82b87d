// How a router obtains the connection to a proxy's client: the server supplies this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::ryxs::vhost {

// One end of the user's connection as the client's StartWorkConn reports it.
struct Endpoint {
  std::string host;  // IP address text
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Returns a work connection of the proxy, already told about the user (StartWorkConn
// sent) and layered (encryption, compression) so that the router relays plain bytes.
// src is the user's address, dst the router's listening address. Arguments are taken
// by value so the operation owns them even if the router stops waiting.
using OpenWorkConnFn =
    std::function<Awaitable<Result<net::ConnPtr>>(std::string proxy_name, Endpoint src, Endpoint dst)>;

// The endpoint of an address text ("1.2.3.4:80", "[::1]:80"); empty when unparsable.
Endpoint EndpointOf(const net::Addr& addr);

}  // namespace brindlow::ryxs::vhost
