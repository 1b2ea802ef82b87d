// HTTP/1.1 on one connection of the admin server: requests read with Beast's parser,
// answered by the router, kept alive while the client wants.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/asio.h"
#include "client/admin/router.h"
#include "net/conn.h"

namespace brindlow::admin {

struct ConnectionLimits {
  std::chrono::seconds read_timeout{60};   // a request (or the wait for the next one)
  std::chrono::seconds write_timeout{60};  // one answer
  std::size_t header_bytes = 1 << 20;
  std::size_t body_bytes = 1 << 20;
};

// The answer to one request.
using RequestHandler = std::function<Awaitable<AdminResponse>(AdminRequest)>;

// Serves requests until the client closes, a time-out or an error; never throws for
// what the client sends.
Awaitable<void> ServeConnection(net::Conn& conn, Router& router, ConnectionLimits limits = {});
Awaitable<void> ServeConnection(net::Conn& conn, RequestHandler handler, ConnectionLimits limits = {});

}  // namespace brindlow::admin
