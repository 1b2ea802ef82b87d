// "tls2raw": TLS terminated on the user's machine, the plain bytes joined with a
// local TCP service.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewTLS2RawPlugin(const PluginContext& ctx, const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
