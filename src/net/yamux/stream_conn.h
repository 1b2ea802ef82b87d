// A yamux stream as a Conn.
#pragma once

#include <memory>

#include "net/conn.h"
#include "net/yamux/stream_state.h"

namespace brindlow::net::yamux::detail {

// Close sends FIN (or RST when unread data would be lost) and ends pending operations;
// the stream then waits up to the close time-out for the peer's FIN.
ConnPtr MakeStreamConn(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> stream, Addr local,
                       Addr remote);

}  // namespace brindlow::net::yamux::detail
