// Dialling the server over KCP: resolve the host the way TCP dials do, then a session
// from a new socket with the client settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net::kcp {

// local_ip: bind to this address (any port) when it parses; ignored otherwise.
Awaitable<Result<ConnPtr>> DialKcp(std::string host, std::uint16_t port, std::optional<std::string> local_ip);

}  // namespace brindlow::net::kcp
