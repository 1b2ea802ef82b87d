// udp and sudp proxies: datagrams cross the tunnel as UDPPacket messages over work
// connections and reach the local service through the UDP forwarder.
#pragma once

#include "client/proxy/proxy.h"

namespace brindlow::proxy {

// Registers UDPProxy for UDPProxyConfig and SUDPProxy for SUDPProxyConfig.
void RegisterUDPProxies();

// How often each work connection carries a Ping.
inline constexpr Duration kUDPHeartbeatInterval = std::chrono::seconds(30);

}  // namespace brindlow::proxy
