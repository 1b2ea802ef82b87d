/*
 * Converts between socket endpoints, the address records carried in messages, and the address text
 * that the forwarder uses as its table key.
 */
#include "client/udp/packet.h"

#include <net/if.h>

namespace brindlow::udp {

msg::UDPAddr ToUDPAddr(const Endpoint& ep) {
  msg::UDPAddr a;
  a.Port = ep.port();
  const auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      a.IP = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
      return a;
    }
    if (const auto scope = v6.scope_id(); scope != 0) {
      char name[IF_NAMESIZE] = {};
      a.Zone = if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
      // Cleared because to_string would otherwise append the scope to IP, and the zone would then
      // appear twice once UDPAddrText adds it.
      v6.scope_id(0);
    }
    a.IP = v6.to_string();
    return a;
  }
  a.IP = addr.to_string();
  return a;
}

std::optional<Endpoint> FromUDPAddr(const msg::UDPAddr& a) {
  if (a.Port < 0 || a.Port > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(a.IP, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && !a.Zone.empty()) {
    auto v6 = addr.to_v6();
    // Tried as an interface name first. If no interface is called "3", the text is parsed as index
    // 3; text that is not a number yields no endpoint.
    unsigned index = if_nametoindex(a.Zone.c_str());
    if (index == 0) {
      // A zone given by number.
      try {
        index = static_cast<unsigned>(std::stoul(a.Zone));
      } catch (...) {
        return std::nullopt;
      }
    }
    v6.scope_id(index);
    addr = v6;
  }
  return Endpoint(addr, static_cast<unsigned short>(a.Port));
}

std::string UDPAddrText(const msg::UDPAddr& a) {
  std::string host = a.IP;
  // The zone goes inside the brackets: fe80::1 with zone eth0 and port 53 gives [fe80::1%eth0]:53.
  if (!a.Zone.empty()) host += "%" + a.Zone;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(a.Port);
}

msg::UDPPacket NewUDPPacket(std::span<const unsigned char> payload, const Endpoint& remote) {
  msg::UDPPacket p;
  p.Content.data.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
  p.RemoteAddr = ToUDPAddr(remote);
  return p;
}

}  // namespace brindlow::udp
