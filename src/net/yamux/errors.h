// Errors of yamux sessions.
#pragma once

#include "base/error.h"
#include "net/yamux/frame.h"

namespace brindlow::net::yamux {

// The session is closed (locally, by the peer, or after a failure).
Error SessionShutdownError();
// The peer sent go-away: it accepts no new streams.
Error RemoteGoAwayError();
// The peer sent more than the stream's receive window allows (kind kProtocol).
Error RecvWindowExceededError();
// A keep-alive ping got no answer in time.
Error KeepAliveTimeoutError();
// A ping got no answer in time.
Error PingTimeoutError();
// A write to the connection did not finish in time.
Error ConnectionWriteTimeoutError();
// Every stream id of this side is used.
Error StreamsExhaustedError();

}  // namespace brindlow::net::yamux
