// The proxy named by transport.proxyURL: its type (the scheme), its address and
// the optional credentials of its user part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::net::proxy {

struct ProxyAuth {
  std::string username;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

struct ProxyUrl {
  std::string type;     // "http", "socks5", "ntlm" (lower-cased scheme)
  std::string address;  // host and port as written, "[::1]:3128" for IPv6
  std::optional<ProxyAuth> auth;

  // An empty URL means no proxy.
  bool empty() const { return type.empty() && address.empty(); }
};

// Parses a proxy URL; user name and password are percent-decoded. Errors never
// repeat the URL text, since it may carry a password.
Result<ProxyUrl> ParseProxyUrl(std::string_view text);

}  // namespace brindlow::net::proxy
