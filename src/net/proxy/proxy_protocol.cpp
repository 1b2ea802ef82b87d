/*
 * Builds a PROXY protocol header as a string, without sending it. Both addresses are parsed and
 * normalised first, and only then does the version choose between a text line and a binary block.
 * The address family is decided once for the pair, since a header has room for a single family.
 */
#include "net/proxy/proxy_protocol.h"

#include <boost/asio/ip/address.hpp>

#include "net/tcp.h"

namespace brindlow::net {

namespace {

namespace ip = boost::asio::ip;

// The length is given explicitly because the signature holds a NUL after its first four bytes,
// where a plain C string would end.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::uint8_t kV2VersionProxy = 0x21;  // version 2, command PROXY
constexpr std::uint8_t kFamilyInet = 0x10;
constexpr std::uint8_t kFamilyInet6 = 0x20;
constexpr std::uint8_t kProtoStream = 0x01;
constexpr std::uint8_t kProtoDgram = 0x02;

struct Endpoint {
  ip::address address;
  std::uint16_t port = 0;
};

Error Failed(const std::string& why) { return Error::New("failed to write proxy protocol header: " + why); }

Result<Endpoint> ParseEndpoint(const Addr& a) {
  auto hp = SplitHostPort(a.address);
  if (!hp.ok()) return hp.error();
  boost::system::error_code ec;
  auto address = ip::make_address(hp->first, ec);
  if (ec) return Error::New("address " + a.address + ": not an IP address");
  // An IPv4 address in IPv6 clothing is an IPv4 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return Endpoint{address, hp->second};
}

ip::address_v6 AsV6(const ip::address& a) {
  return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

}  // namespace

Result<std::string> BuildProxyProtocolHeader(const Addr& src, const Addr& dst, std::string_view version) {
  if (src.network != dst.network) return Failed("source is " + src.network + " but destination is " + dst.network);
  const bool udp = src.network == "udp";
  if (!udp && src.network != "tcp") return Failed("unsupported network " + src.network);
  auto s = ParseEndpoint(src);
  if (!s.ok()) return Failed(s.error().text());
  auto d = ParseEndpoint(dst);
  if (!d.ok()) return Failed(d.error().text());
  // One IPv6 side is enough to make the whole header IPv6.
  const bool v4 = s->address.is_v4() && d->address.is_v4();

  if (version == "v1") {
    // This comes after the address checks, so an unusable address fails even though the UDP line
    // carries none.
    if (udp) return std::string("PROXY UNKNOWN\r\n");
    const std::string sa = v4 ? s->address.to_string() : AsV6(s->address).to_string();
    const std::string da = v4 ? d->address.to_string() : AsV6(d->address).to_string();
    return std::string(v4 ? "PROXY TCP4 " : "PROXY TCP6 ") + sa + " " + da + " " + std::to_string(s->port) + " " +
           std::to_string(d->port) + "\r\n";
  }

  std::string out(kV2Signature);
  out += char(kV2VersionProxy);
  // The high half of the byte is the family and the low half the transport: 0x11 is TCP over IPv4,
  // 0x22 is UDP over IPv6.
  out += char((v4 ? kFamilyInet : kFamilyInet6) | (udp ? kProtoDgram : kProtoStream));
  // Counts only what follows the length field: two addresses and two 2-byte ports, so 4 + 4 + 4 =
  // 12 or 16 + 16 + 4 = 36. It must match the bytes appended below.
  const std::uint16_t len = v4 ? 12 : 36;
  out += char(len >> 8);
  out += char(len & 0xff);
  auto put_bytes = [&out](const auto& b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); };
  if (v4) {
    put_bytes(s->address.to_v4().to_bytes());
    put_bytes(d->address.to_v4().to_bytes());
  } else {
    put_bytes(AsV6(s->address).to_bytes());
    put_bytes(AsV6(d->address).to_bytes());
  }
  for (std::uint16_t port : {s->port, d->port}) {
    // Ports go high byte first: 8080 is 0x1F90 and is sent as 1F 90.
    out += char(port >> 8);
    out += char(port & 0xff);
  }
  return out;
}

}  // namespace brindlow::net
