/*
 * Translates the transport configuration into the settings a dialer needs. BuildDialSettings
 * gathers the TLS configuration and the parsed proxy address, then adds hooks whose priorities set
 * the layering on a new connection, lower numbers first. An error in either part ends the build
 * before any hook is added.
 */
#include "client/transport_stack.h"

#include "base/xlog.h"
#include "net/dial_hooks.h"
#include "net/host_port.h"
#include "net/proxy/dial_hook.h"
#include "net/proxy/proxy_url.h"

namespace brindlow::client {

using config::v1::ClientCommonConfig;

std::string ServerAddress(const ClientCommonConfig& cfg) {
  return net::JoinHostPort(cfg.ServerAddr, std::to_string(cfg.ServerPort));
}

std::string TLSServerName(const ClientCommonConfig& cfg) {
  return cfg.Transport.TLS.ServerName.empty() ? cfg.ServerAddr : cfg.Transport.TLS.ServerName;
}

Result<std::optional<ProxyURL>> ParseProxyURL(const std::string& text) {
  // The proxy dialers' parser: its errors never repeat the text, which may carry a
  // password, and the caller logs them.
  auto u = net::proxy::ParseProxyUrl(text);
  if (!u) return u.error();
  // An empty optional means no proxy. Credentials without a type or address are still returned,
  // which is why BuildDialSettings tests those two again.
  if (u->empty() && !u->auth) return std::optional<ProxyURL>{};
  ProxyURL out{std::move(u->type), std::move(u->address), std::nullopt};
  if (u->auth) out.auth = net::ProxyAuth{std::move(u->auth->username), std::move(u->auth->password)};
  return std::optional<ProxyURL>(std::move(out));
}

Result<std::optional<net::ClientTLSConfig>> DialTLSConfig(const ClientCommonConfig& cfg) {
  const auto& t = cfg.Transport;
  // "wss" needs TLS whatever the switch says, so its branch in BuildDialSettings may dereference
  // the result untested. For other protocols an unset switch means off.
  if (t.Protocol != "wss" && !t.TLS.Enable.value_or(false)) return std::optional<net::ClientTLSConfig>{};
  auto tls = net::NewClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile, TLSServerName(cfg));
  if (!tls) return tls.error();
  return std::optional<net::ClientTLSConfig>(std::move(tls).value());
}

Result<net::DialSettings> BuildDialSettings(const ContextPtr& ctx, const ClientCommonConfig& cfg) {
  const auto& t = cfg.Transport;
  auto logger = xlog::FromContextSafe(ctx);

  auto tls = DialTLSConfig(cfg);
  if (!tls) {
    logger->Warnf("fail to build tls configuration, err: %v", tls.error());
    return tls.error();
  }
  auto proxy = ParseProxyURL(t.ProxyURL);
  if (!proxy) {
    logger->Errorf("fail to parse proxy url");
    return proxy.error();
  }

  net::DialSettings s;
  // The marker byte is sent by default, but only where TLS follows it.
  const bool first_byte = tls->has_value() && !t.TLS.DisableCustomTLSFirstByte.value_or(false);
  if (t.Protocol == "websocket") {
    s.AddAfterHook(10, "websocket", net::WebSocketHook(""));
    if (first_byte) s.AddAfterHook(10, "tls-first-byte", net::CustomFirstByteHook());
    // With "websocket", TLS comes last and so runs inside the websocket; "wss" has it the other
    // way round.
    if (tls->has_value()) s.AddAfterHook(net::kHighestHookPriority, "tls", net::TLSHook(**tls));
    s.protocol = "tcp";
  } else if (t.Protocol == "wss") {
    // The marker byte never precedes TLS here: the server sees a TLS handshake first.
    s.AddAfterHook(100, "tls", net::TLSHook(**tls));
    // Priority 110 after 100 puts the websocket handshake inside the finished TLS session.
    s.AddAfterHook(110, "websocket", net::WebSocketHook(TLSServerName(cfg)));
    s.protocol = "tcp";
  } else {
    if (first_byte) s.AddAfterHook(10, "tls-first-byte", net::CustomFirstByteHook());
    if (tls->has_value()) s.AddAfterHook(net::kHighestHookPriority, "tls", net::TLSHook(**tls));
    s.protocol = t.Protocol;
  }

  if (!t.ConnectServerLocalIP.empty()) s.local_ip = t.ConnectServerLocalIP;
  s.timeout = std::chrono::seconds(t.DialServerTimeout);
  s.keepalive = std::chrono::seconds(t.DialServerKeepAlive);
  if (proxy->has_value()) {
    const auto& p = **proxy;
    if (!p.type.empty() || !p.address.empty()) {
      s.proxy_type = p.type;
      s.proxy_address = p.address;
      // Priority 0 places the proxy handshake ahead of the rest, since the server is reachable
      // only once the proxy has opened the way. With an http proxy and TLS the order is proxy,
      // marker byte, TLS.
      if (p.type == "http" || p.type == "socks5" || p.type == "ntlm")
        s.AddAfterHook(0, "proxy-" + p.type, net::proxy::ProxyHandshakeHook(p.type));
    }
    // The credentials are captured by value because the parsed proxy is a local that is gone when
    // the hook runs. They travel in the dial's metadata, and a context without metadata passes
    // through unchanged.
    s.before_hooks.push_back([auth = p.auth](ContextPtr c, const std::string&) {
      if (auto meta = c->Value(net::kDialMetadata)) meta->proxy_auth = auth;
      return c;
    });
  }
  return s;
}

}  // namespace brindlow::client
