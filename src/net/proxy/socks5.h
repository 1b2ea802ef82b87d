// SOCKS5 client messages (RFC 1928) with user-name/password authentication
// (RFC 1929). No I/O here; the dialer reads exactly the sizes these ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::net::proxy {

namespace socks5 {
inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xff;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kAtypIPv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIPv6 = 0x04;
// Method selection and user/password replies are both two bytes.
inline constexpr std::size_t kMethodReplySize = 2;
inline constexpr std::size_t kAuthReplySize = 2;
// A CONNECT reply can be sized once its first five bytes are known.
inline constexpr std::size_t kReplyPrefixSize = 5;
}  // namespace socks5

// Offers "no authentication", and user/password too when credentials exist.
std::string Socks5Greeting(bool with_credentials);

// Checks the server's method choice against what was offered; returns the method.
Result<std::uint8_t> ParseSocks5MethodReply(std::string_view reply, bool with_credentials);

// RFC 1929 request; user name and password must each be 1..255 bytes.
Result<std::string> Socks5UserPassRequest(std::string_view user, std::string_view password);
Error ParseSocks5UserPassReply(std::string_view reply);

// CONNECT to host:port; an IP address goes as such, any other host as a domain name.
Result<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port);

struct Socks5Reply {
  std::string bound_host;  // IP address text or domain name
  std::uint16_t bound_port = 0;
};

// Total size of the CONNECT reply that starts with these (at least
// kReplyPrefixSize) bytes. Fails on a bad version, a refusal (with the RFC's text
// of the reply code) or an unknown address type.
Result<std::size_t> Socks5ReplySize(std::string_view prefix);
// Parses a whole reply (as sized by Socks5ReplySize).
Result<Socks5Reply> ParseSocks5Reply(std::string_view reply);

// Text of an RFC 1928 reply code.
std::string Socks5ReplyText(std::uint8_t code);

}  // namespace brindlow::net::proxy
