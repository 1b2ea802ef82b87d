// stcp and sudp proxies: no public port; they are kept for the visitors of other
// clients, which reach them through the server's bind port.
#pragma once

#include "ryxs/proxy/proxy.h"

namespace brindlow::ryxs {

Result<std::unique_ptr<Proxy>> NewSecretProxy(ProxyEnv env, const msg::NewProxy& m);

}  // namespace brindlow::ryxs
