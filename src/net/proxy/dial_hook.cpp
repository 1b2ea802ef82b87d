/*
 * Wraps ProxyHandshake as an after-hook: it takes over the dialled connection, tunnels it to the
 * address and puts the tunnelled connection back in its place.
 */
#include "net/proxy/dial_hook.h"

#include "net/proxy/dial.h"

namespace brindlow::net::proxy {

AfterHookFn ProxyHandshakeHook(std::string proxy_type) {
  return [proxy_type = std::move(proxy_type)](ContextPtr ctx, ConnPtr& conn,
                                              const std::string& address) -> Awaitable<Result<ContextPtr>> {
    // The address stays empty because ProxyHandshake reads just the type and the credentials.
    ProxyUrl proxy{proxy_type, "", std::nullopt};
    if (auto meta = ctx->Value(kDialMetadata); meta && meta->proxy_auth)
      proxy.auth = ProxyAuth{meta->proxy_auth->username, meta->proxy_auth->password};
    // The handshake closes the connection itself when it fails.
    auto tunnel = co_await ProxyHandshake(proxy, std::move(conn), address);
    if (!tunnel) co_return tunnel.error();
    conn = std::move(tunnel).value();
    co_return ctx;
  };
}

}  // namespace brindlow::net::proxy
