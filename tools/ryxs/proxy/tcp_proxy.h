// The tcp proxy: a listener on the server whose every user connection is joined to
// a work connection of the client.
#pragma once

#include "ryxs/proxy/proxy.h"

namespace brindlow::ryxs {

// Listens on remote_port (0: a free port); refused outside the allowed ports.
Result<std::unique_ptr<Proxy>> NewTcpProxy(ProxyEnv env, const msg::NewProxy& m);

}  // namespace brindlow::ryxs
