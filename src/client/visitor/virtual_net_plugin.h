// "virtual_net" of the visitors: the visitor side of the virtual network. It routes the
// packets the device emits for destinationIP into an in-memory pipe whose other end the
// visitor serves like a user connection (so they travel to the proxy side), and makes a
// new pipe and route 10 s after that connection ended.
#pragma once

#include "client/visitor/plugin.h"

namespace brindlow::visitor {

inline constexpr std::chrono::seconds kVirtualNetReconnectDelay{10};

Result<std::unique_ptr<Plugin>> NewVirtualNetPlugin(PluginContext pctx,
                                                    std::shared_ptr<const config::v1::VisitorPluginOptions> options);

// Registers the visitor plugins (once per process).
void RegisterBuiltinVisitorPlugins();

}  // namespace brindlow::visitor
