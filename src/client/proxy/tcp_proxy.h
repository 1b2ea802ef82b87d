// The client side of tcp, http, https, stcp and tcpmux proxies: every work connection
// gets the proxy's stream layers and is joined with the local service.
#pragma once

#include "client/proxy/proxy.h"

namespace brindlow::proxy {

// Registers GeneralTCPProxy for the five TCP-family configuration types.
void RegisterTCPFamilyProxies();

// The work-connection handler shared with streams of punched tunnels, which use
// another key. Owns the connection.
Awaitable<void> HandleTCPWorkConnection(BaseProxy base, net::ConnPtr work_conn, msg::StartWorkConn m,
                                        std::string encryption_key);

}  // namespace brindlow::proxy
