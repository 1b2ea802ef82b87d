// "http_proxy": an HTTP forward proxy with CONNECT tunnelling.
#pragma once

#include "client/plugin/dialer.h"
#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(const PluginContext& ctx,
                                                   const config::v1::ClientPluginOptions& options);

// The same with its parts given: credentials (both empty: none) and the dialer.
std::shared_ptr<Plugin> NewHTTPProxy(std::string user, std::string password, TcpDialer dial);

}  // namespace brindlow::plugin
