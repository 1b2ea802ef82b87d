// The reverse proxies: "http2http" and "http2https" pass HTTP requests on to a local
// HTTP or HTTPS service, "https2http" and "https2https" terminate TLS first.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewHTTP2HTTPPlugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& o);
Result<std::shared_ptr<Plugin>> NewHTTP2HTTPSPlugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& o);
Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPPlugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& o);
Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPSPlugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& o);

}  // namespace brindlow::plugin
