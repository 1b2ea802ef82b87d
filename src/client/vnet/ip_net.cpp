/*
 * Turns "address/prefix" text into an address plus its masked network, and tests whether a network
 * holds an address. Parsing and the test clear host bits through the same helper, so membership
 * comes down to one equality check.
 */
#include "client/vnet/ip_net.h"

#include <charconv>

namespace brindlow::vnet {

namespace {

// Clears the bits after the first prefix_len of the address's bytes.
template <class Bytes>
Bytes Masked(Bytes b, int prefix_len) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    // keep is the number of prefix bits left for byte i. For /20, byte 1 gets 12 and stays whole,
    // byte 2 gets 4 and is masked with 0xf0, byte 3 gets -4 and becomes 0.
    const int keep = prefix_len - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<unsigned char>(b[i] & (0xff << (8 - keep)));
  }
  return b;
}

asio::ip::address MaskedAddr(const asio::ip::address& a, int prefix_len) {
  if (a.is_v4()) return asio::ip::address_v4(Masked(a.to_v4().to_bytes(), prefix_len));
  return asio::ip::address_v6(Masked(a.to_v6().to_bytes(), prefix_len));
}

}  // namespace

bool IPNet::Contains(const asio::ip::address& a) const {
  if (a.is_v4() != Addr.is_v4()) return false;
  return MaskedAddr(a, PrefixLen) == Addr;
}

std::string IPNet::String() const { return Addr.to_string() + "/" + std::to_string(PrefixLen); }

IPNet HostNet(const asio::ip::address& a) { return IPNet{a, a.is_v4() ? 32 : 128}; }

Result<InterfaceAddr> ParseCIDR(std::string_view text) {
  const auto bad = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  ErrorCode ec;
  const auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return bad();
  const auto len_text = text.substr(slash + 1);
  int len = -1;
  auto [end, err] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  const int max = addr.is_v4() ? 32 : 128;
  // The number must fill the whole rest of the text, so "24x" fails on end and "024" on its
  // leading zero.
  if (err != std::errc() || end != len_text.data() + len_text.size() || len_text.empty() || len < 0 || len > max ||
      (len_text.size() > 1 && len_text[0] == '0')) {
    return bad();
  }
  return InterfaceAddr{addr, IPNet{MaskedAddr(addr, len), len}};
}

}  // namespace brindlow::vnet
