// UDP datagrams as UDPPacket messages: the payload travels as Base64 in "c", the
// user's address in "r". Pure functions, no I/O.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "msg/msg.h"

namespace brindlow::udp {

using Endpoint = boost::asio::ip::udp::endpoint;

// The address record of an endpoint (the zone of a scoped IPv6 address by name).
msg::UDPAddr ToUDPAddr(const Endpoint& ep);
// The endpoint of an address record; none when IP is not an address or Port is out of range.
std::optional<Endpoint> FromUDPAddr(const msg::UDPAddr& a);
// "host:port", the host in square brackets when it holds a colon.
std::string UDPAddrText(const msg::UDPAddr& a);

// A packet carrying `payload` from or to `remote`.
msg::UDPPacket NewUDPPacket(std::span<const unsigned char> payload, const Endpoint& remote);

}  // namespace brindlow::udp
