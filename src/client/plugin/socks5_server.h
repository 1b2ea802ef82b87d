// "socks5": a SOCKS5 server (RFC 1928, CONNECT only) with one optional user and
// password (RFC 1929).
#pragma once

#include "client/plugin/dialer.h"
#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewSocks5Plugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& options);

// The SOCKS5 conversation on one connection, ending in a joined tunnel to the target
// or in the RFC's refusal. With user and password both empty no authentication is asked.
Awaitable<void> ServeSocks5(net::Conn& conn, std::string user, std::string password, TcpDialer dial);

}  // namespace brindlow::plugin
