// udp proxies: a UDP port of the server whose datagrams travel to the client as
// UDPPacket messages over one work connection at a time.
#pragma once

#include "ryxs/proxy/proxy.h"

namespace brindlow::ryxs {

Result<std::unique_ptr<Proxy>> NewUdpProxy(ProxyEnv env, const msg::NewProxy& m);

}  // namespace brindlow::ryxs
