// "unix_domain_socket": each work connection joined with a new connection to a Unix
// domain socket, the PROXY header first when the proxy has one.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(const PluginContext& ctx,
                                                          const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
