// Routes plain HTTP by the Host header (and path prefix, and the Basic user for proxies
// routed by user), checks Basic credentials, rewrites the Host header and sets the
// configured request headers, and relays each request and its response over a work
// connection of the chosen proxy.
//
// Every request on a keep-alive connection is routed on its own: a work connection is
// kept for the next request only while the requests go to the same route and the
// service keeps the connection alive. Upgrades (WebSocket) become a plain relay after
// the 101 answer.
#pragma once

#include "ryxs/vhost/router.h"

namespace brindlow::ryxs::vhost {

class HttpRouter final : public Router {
 public:
  using Router::Router;
  Awaitable<void> HandleConn(net::ConnPtr user) override;
};

}  // namespace brindlow::ryxs::vhost
