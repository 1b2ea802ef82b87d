// Routes TLS by the server name of the ClientHello without terminating TLS: the bytes
// read to find the name go first to the work connection, then both sides are joined,
// so the user talks TLS with the proxy's own service and sees its certificate.
#pragma once

#include "ryxs/vhost/router.h"

namespace brindlow::ryxs::vhost {

class HttpsRouter final : public Router {
 public:
  using Router::Router;
  Awaitable<void> HandleConn(net::ConnPtr user) override;
};

}  // namespace brindlow::ryxs::vhost
