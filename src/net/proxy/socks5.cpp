/*
 * Builds the client's SOCKS5 messages and checks the proxy's replies, purely on byte strings. The
 * caller sends the greeting, checks the method reply, sends credentials if that method was chosen,
 * and then sends the CONNECT request. The CONNECT reply has a variable length, so it is handled in
 * two steps: Socks5ReplySize works out the total from the first five bytes, and ParseSocks5Reply
 * takes exactly that many.
 */
#include "net/proxy/socks5.h"

#include <boost/asio/ip/address.hpp>

namespace brindlow::net::proxy {

using namespace socks5;

namespace {

// Where char is signed, a raw 0xff would compare as -1 and not match kMethodNoAcceptable, and
// lengths above 127 would turn negative.
std::uint8_t Byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

std::string Socks5Greeting(bool with_credentials) {
  // The second byte counts the methods that follow, so the greeting is 05 02 00 02 with
  // credentials and 05 01 00 without.
  if (with_credentials) return std::string{char(kVersion), 2, char(kMethodNoAuth), char(kMethodUserPass)};
  return std::string{char(kVersion), 1, char(kMethodNoAuth)};
}

Result<std::uint8_t> ParseSocks5MethodReply(std::string_view reply, bool with_credentials) {
  if (reply.size() != kMethodReplySize) return Error::New("socks5: short method selection reply");
  if (Byte(reply, 0) != kVersion) return Error::New("socks5: unexpected protocol version " + std::to_string(Byte(reply, 0)));
  const std::uint8_t method = Byte(reply, 1);
  if (method == kMethodNoAcceptable) return Error::New("socks5: no acceptable authentication methods");
  // User/password passes only if it was offered, so a caller that gets this method back can rely
  // on having credentials.
  if (method == kMethodNoAuth || (method == kMethodUserPass && with_credentials)) return method;
  return Error::New("socks5: server chose an authentication method that was not offered: " + std::to_string(method));
}

Result<std::string> Socks5UserPassRequest(std::string_view user, std::string_view password) {
  // The length travels in one byte; 256 would wrap to 0 and shift everything after it.
  if (user.empty() || user.size() > 255) return Error::New("socks5: user name must be 1 to 255 bytes");
  if (password.empty() || password.size() > 255) return Error::New("socks5: password must be 1 to 255 bytes");
  std::string out;
  out.reserve(3 + user.size() + password.size());
  // This is the version of the user/password exchange, which is numbered apart from SOCKS version
  // 5.
  out += char(0x01);
  out += char(user.size());
  out.append(user);
  out += char(password.size());
  out.append(password);
  return out;
}

Error ParseSocks5UserPassReply(std::string_view reply) {
  if (reply.size() != kAuthReplySize) return Error::New("socks5: short authentication reply");
  if (Byte(reply, 0) != 0x01) return Error::New("socks5: unexpected authentication version " + std::to_string(Byte(reply, 0)));
  if (Byte(reply, 1) != 0x00) return Error::New("socks5: user name/password authentication failed");
  return {};
}

Result<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port) {
  std::string out{char(kVersion), char(kCmdConnect), 0x00};
  boost::system::error_code ec;
  // Decides how the host is sent. Text that doesn't parse as an IP address goes out as a name,
  // with no lookup here, which leaves resolving it to the proxy.
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v4()) {
    out += char(kAtypIPv4);
    const auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && ip.is_v6()) {
    out += char(kAtypIPv6);
    const auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (host.empty() || host.size() > 255) return Error::New("socks5: host name must be 1 to 255 bytes");
    out += char(kAtypDomain);
    out += char(host.size());
    out.append(host);
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  out += char(port >> 8);
  out += char(port & 0xff);
  return out;
}

std::string Socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x00: return "succeeded";
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown code " + std::to_string(code);
  }
}

Result<std::size_t> Socks5ReplySize(std::string_view prefix) {
  if (prefix.size() < kReplyPrefixSize) return Error::New("socks5: short reply");
  if (Byte(prefix, 0) != kVersion) return Error::New("socks5: unexpected protocol version " + std::to_string(Byte(prefix, 0)));
  // The reply code is checked before the address type, so a refusal is reported as such whatever
  // address bytes come with it.
  if (Byte(prefix, 1) != 0x00) return Error::New("socks5: connect failed: " + Socks5ReplyText(Byte(prefix, 1)));
  switch (Byte(prefix, 3)) {
    case kAtypIPv4: return std::size_t{4 + 4 + 2};
    case kAtypIPv6: return std::size_t{4 + 16 + 2};
    // The fifth byte is the name's length: an 11-byte name gives 4 + 1 + 11 + 2 = 18. For the IP
    // types that byte is already part of the address, and the totals are fixed at 10 and 22.
    case kAtypDomain: return std::size_t{4 + 1} + Byte(prefix, 4) + 2;
    default: return Error::New("socks5: unknown address type " + std::to_string(Byte(prefix, 3)));
  }
}

Result<Socks5Reply> ParseSocks5Reply(std::string_view reply) {
  // Repeats the version, reply code and address type checks. Together with the exact size test
  // below, this keeps the fixed offsets that follow within the reply.
  auto size = Socks5ReplySize(reply);
  if (!size.ok()) return size.error();
  if (reply.size() != *size) return Error::New("socks5: reply of " + std::to_string(reply.size()) + " bytes, want " + std::to_string(*size));
  Socks5Reply out;
  switch (Byte(reply, 3)) {
    case kAtypIPv4: {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(reply.begin() + 4, 4, b.begin());
      out.bound_host = boost::asio::ip::address_v4(b).to_string();
      break;
    }
    case kAtypIPv6: {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(reply.begin() + 4, 16, b.begin());
      out.bound_host = boost::asio::ip::address_v6(b).to_string();
      break;
    }
    // Only the domain type gets here, as Socks5ReplySize has rejected unknown types.
    default:
      out.bound_host = std::string(reply.substr(5, Byte(reply, 4)));
  }
  // The port is the last two bytes whatever the address type, so it is found from the end.
  out.bound_port = static_cast<std::uint16_t>(Byte(reply, reply.size() - 2) << 8 | Byte(reply, reply.size() - 1));
  return out;
}

}  // namespace brindlow::net::proxy
