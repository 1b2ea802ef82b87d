// What the virtual network reads from an IP packet: the version and the addresses and
// sizes its log lines show. Pure functions over the packet's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/asio.h"
#include "base/error.h"

namespace brindlow::vnet {

struct IPv4Header {
  asio::ip::address_v4 Src;
  asio::ip::address_v4 Dst;
  int Len = 0;       // header length in bytes
  int TotalLen = 0;  // as the header says
  int ID = 0;
  int Flags = 0;     // the top three bits of the fragment field
};

struct IPv6Header {
  asio::ip::address_v6 Src;
  asio::ip::address_v6 Dst;
  int PayloadLen = 0;
  int TrafficClass = 0;
};

// The high four bits of the first byte; 0 for an empty packet.
int PacketVersion(std::span<const unsigned char> packet);

// "header too short" below 20 bytes or a header length field below 20;
// "extension header too short" when the header length runs past the packet.
Result<IPv4Header> ParseIPv4Header(std::span<const unsigned char> packet);
// "header too short" below 40 bytes.
Result<IPv6Header> ParseIPv6Header(std::span<const unsigned char> packet);

// The source and destination of a version 4 or 6 packet with a parsable header; the
// error of its parse otherwise, or "unknown packet version N".
struct PacketAddrs {
  asio::ip::address Src;
  asio::ip::address Dst;
};
Result<PacketAddrs> ParseAddrs(std::span<const unsigned char> packet);

}  // namespace brindlow::vnet
