// "http_proxy": an HTTP forward proxy with CONNECT tunnelling.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(const PluginContext& ctx,
                                                   const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
