// What a client connection carries, learnt from its first bytes: all transports
// share one port. 0x17 announces TLS (the marker byte is consumed), 0x16 is a TLS
// ClientHello without the marker, "GET /~!ryx" is a WebSocket upgrade, anything
// else is the plain message stream. Layers nest as the client builds them: TLS,
// then WebSocket, then TLS again (ws with TLS inside, or wss).
#pragma once

#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"

namespace boost::asio::ssl {
class context;
}

namespace brindlow::ryxs {

enum class Lead {
  kNeedMore,   // the bytes so far fit more than one answer
  kTlsMarker,  // 0x17, then TLS
  kTls,        // a TLS record (handshake) right away
  kWebSocket,  // "GET /~!ryx" followed by a space or '?'
  kPlain,      // anything else
};

// Longest head ClassifyLead ever needs.
inline constexpr std::size_t kLeadBytes = 11;

// Classifies the first bytes of a stream. `tls_seen` / `websocket_seen` say which
// layers are already unwrapped: a layer never appears twice, so its lead then
// counts as plain (and the message reader refuses it).
Lead ClassifyLead(std::string_view head, bool tls_seen, bool websocket_seen);

struct AcceptedTransport {
  net::ConnPtr conn;  // the innermost stream: control messages or yamux frames
  bool tls = false;
  bool websocket = false;
};

// Unwraps the transport layers of an accepted connection. With force_tls, a stream
// that did not start with TLS is refused. Bounded by the deadlines the caller set
// on `conn` (every read and handshake passes through it).
Awaitable<Result<AcceptedTransport>> AcceptTransport(net::ConnPtr conn, asio::ssl::context& tls, bool force_tls);

}  // namespace brindlow::ryxs
