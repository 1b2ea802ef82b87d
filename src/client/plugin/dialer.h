// How the forwarding plugins reach the hosts their users ask for: TCP by default, a
// stand-in where nothing may leave the process (fuzzing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::plugin {

using TcpDialer = std::function<Awaitable<Result<net::ConnPtr>>(std::string host, std::uint16_t port)>;

// Resolves and connects over TCP, giving up after 30 s.
TcpDialer DefaultTcpDialer();

}  // namespace brindlow::plugin
