// Turns the client configuration into the settings of one dial to the server: the
// layer stack (proxy handshake, TLS marker byte, TLS, WebSocket) is assembled here
// and nowhere else.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/v1/common.h"
#include "net/dial.h"
#include "net/tls_config.h"

namespace brindlow::client {

// serverAddr ":" serverPort, with brackets around an IPv6 address.
std::string ServerAddress(const config::v1::ClientCommonConfig& cfg);

// transport.tls.serverName, or serverAddr when that is empty.
std::string TLSServerName(const config::v1::ClientCommonConfig& cfg);

struct ProxyURL {
  std::string type;     // the scheme
  std::string address;  // host:port
  std::optional<net::ProxyAuth> auth;
};

// Parses transport.proxyURL; an empty text means no proxy (nullopt).
Result<std::optional<ProxyURL>> ParseProxyURL(const std::string& text);

// The TLS settings a dial uses: present for "wss" or when transport.tls.enable is on.
Result<std::optional<net::ClientTLSConfig>> DialTLSConfig(const config::v1::ClientCommonConfig& cfg);

// Everything one connection to the server is dialled with. Failures are logged on
// the context's logger as the service expects.
Result<net::DialSettings> BuildDialSettings(const ContextPtr& ctx, const config::v1::ClientCommonConfig& cfg);

}  // namespace brindlow::client
