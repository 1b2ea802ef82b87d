// The connector's stream multiplexer: a yamux client session over the one
// connection Open dials, with the tunnel's settings (backlog 256, keep-alive every
// transport.tcpMuxKeepaliveInterval seconds, 10 s write time-out, 6 MiB stream
// window, 5 min close and 75 s open time-outs, messages at trace level on the
// service logger).
#pragma once

#include "client/connector.h"

namespace brindlow::client {

MuxSessionFactory YamuxSessionFactory();

}  // namespace brindlow::client
