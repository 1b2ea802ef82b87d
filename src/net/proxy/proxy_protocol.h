// PROXY protocol headers (version 1 text, version 2 binary) that tell a local
// service who the user behind a tunnelled connection or datagram is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

// Builds the header from src (the user) to dst. The addresses are IP
// addresses with ports ("1.2.3.4:80", "[::1]:80"); their network, "tcp" or "udp",
// picks the transport. Version 1 when `version` is "v1", else version 2.
// Version 1 has no UDP form and gives the line "PROXY UNKNOWN\r\n". An IPv4 and an
// IPv6 address together go as IPv6 (the IPv4 one mapped). Fails with
// "failed to write proxy protocol header: ..." when an address is not usable.
Result<std::string> BuildProxyProtocolHeader(const Addr& src, const Addr& dst, std::string_view version);

}  // namespace brindlow::net
