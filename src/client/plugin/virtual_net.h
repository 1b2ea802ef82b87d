// "virtual_net": the proxy side of the virtual network. Every work connection becomes a
// packet link into the service's virtual-network device.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& ctx,
                                                    const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
