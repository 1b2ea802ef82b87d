// The "httpconnect" multiplexer of tcpmux proxies: a user asks for a tunnel with
// "CONNECT host:port HTTP/1.1"; the host picks the proxy (the port is not used), Basic
// proxy credentials are checked when the route has them, and after "200 OK" the
// connection is joined with a work connection of that proxy.
#pragma once

#include "ryxs/vhost/router.h"

namespace brindlow::ryxs::vhost {

class TcpMuxRouter final : public Router {
 public:
  using Router::Router;
  Awaitable<void> HandleConn(net::ConnPtr user) override;
};

}  // namespace brindlow::ryxs::vhost
