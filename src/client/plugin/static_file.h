// "static_file": a read-only HTTP file server over a folder, behind an optional
// Basic authentication.
#pragma once

#include "client/plugin/plugin.h"

namespace brindlow::plugin {

Result<std::shared_ptr<Plugin>> NewStaticFilePlugin(const PluginContext& ctx,
                                                    const config::v1::ClientPluginOptions& options);

}  // namespace brindlow::plugin
