/*
 * Reads header fields from fixed offsets in network byte order. ParseAddrs picks the parser by the
 * version bits; the parsers do not check the version themselves, so a direct caller must look at
 * PacketVersion first. Lengths are checked before fields are read.
 */
#include "client/vnet/packet.h"

#include <string>

namespace brindlow::vnet {

namespace {

constexpr std::size_t kIPv4HeaderLen = 20;
constexpr std::size_t kIPv6HeaderLen = 40;

int Be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

}  // namespace

int PacketVersion(std::span<const unsigned char> packet) { return packet.empty() ? 0 : packet[0] >> 4; }

Result<IPv4Header> ParseIPv4Header(std::span<const unsigned char> b) {
  if (b.size() < kIPv4HeaderLen) return Error::New("header too short");
  // The low four bits count 32-bit words: 0x45 gives 5 << 2 = 20 bytes, 0x46 gives 24 with four
  // bytes of options.
  const std::size_t hdrlen = static_cast<std::size_t>(b[0] & 0x0f) << 2;
  if (hdrlen < kIPv4HeaderLen) return Error::New("header too short");
  if (b.size() < hdrlen) return Error::New("extension header too short");
  IPv4Header h;
  h.Len = static_cast<int>(hdrlen);
  h.TotalLen = Be16(&b[2]);
  h.ID = Be16(&b[4]);
  // A field of 0x4000 (don't fragment) gives 2.
  h.Flags = (Be16(&b[6]) & 0xe000) >> 13;
  h.Src = asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  h.Dst = asio::ip::address_v4({b[16], b[17], b[18], b[19]});
  return h;
}

Result<IPv6Header> ParseIPv6Header(std::span<const unsigned char> b) {
  if (b.size() < kIPv6HeaderLen) return Error::New("header too short");
  IPv6Header h;
  // The class straddles two bytes: 0x6a 0xb0 gives 0xab.
  h.TrafficClass = ((b[0] & 0x0f) << 4) | (b[1] >> 4);
  h.PayloadLen = Be16(&b[4]);
  asio::ip::address_v6::bytes_type src{}, dst{};
  for (std::size_t i = 0; i < 16; ++i) {
    // The source fills bytes 8 to 23 and the destination 24 to 39, hence the 40-byte minimum.
    src[i] = b[8 + i];
    dst[i] = b[24 + i];
  }
  h.Src = asio::ip::address_v6(src);
  h.Dst = asio::ip::address_v6(dst);
  return h;
}

Result<PacketAddrs> ParseAddrs(std::span<const unsigned char> packet) {
  switch (PacketVersion(packet)) {
    case 4: {
      auto h = ParseIPv4Header(packet);
      if (!h) return h.error();
      return PacketAddrs{h->Src, h->Dst};
    }
    case 6: {
      auto h = ParseIPv6Header(packet);
      if (!h) return h.error();
      return PacketAddrs{h->Src, h->Dst};
    }
    default:
      // An empty packet ends up here as version 0.
      return Error::New("unknown packet version " + std::to_string(PacketVersion(packet)));
  }
}

}  // namespace brindlow::vnet
