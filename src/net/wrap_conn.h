// A stream layer seen as a connection of its own: reads, writes and close go to the
// stream, addresses come from the connection underneath it, and the remote address
// can be replaced (the real client behind a proxy, for instance).
#pragma once

#include <optional>

#include "net/conn.h"

namespace brindlow::net {

// underlying (may be null) gives the addresses and must outlive the result — normally
// it is the connection at the bottom of `stream`. Without it the addresses are empty
// TCP addresses. Deadlines are kept by the Conn core of the result itself.
ConnPtr WrapReadWriteCloserConn(ConnPtr stream, const Conn* underlying, std::optional<Addr> remote_override = {});

}  // namespace brindlow::net
