// http, https and tcpmux proxies: they own no port, only routes in the router of
// their kind, which opens their work connections by proxy name.
#pragma once

#include "ryxs/proxy/proxy.h"

namespace brindlow::ryxs {

namespace vhost {
class Router;
}

// The factory of a routed kind ("http", "https", "tcpmux") served by `router` on
// `port`; subdomains are taken under `subdomain_host`.
ProxyFactory RoutedProxyFactory(std::string type, vhost::Router* router, std::uint16_t port,
                                std::string subdomain_host);

}  // namespace brindlow::ryxs
