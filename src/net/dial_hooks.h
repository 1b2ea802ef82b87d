// The after-hooks a connection to the server is built from (the proxy handshake
// lives with the proxy dialers, net/proxy/dial_hook.h). Each returns a hook for
// DialSettings::AddAfterHook; which ones run is decided by the caller's factory.
#pragma once

#include <string>

#include "net/dial.h"
#include "net/tls_config.h"

namespace brindlow::net {

// The byte written in front of a TLS handshake so the server can tell TLS from plain
// traffic on one port.
inline constexpr unsigned char kCustomTLSFirstByte = 0x17;

// Writes kCustomTLSFirstByte on the connection.
AfterHookFn CustomFirstByteHook();

// Wraps the connection in a TLS client with these settings; the server certificate
// is verified against cfg.server_name.
AfterHookFn TLSHook(ClientTLSConfig cfg);

// WebSocket client handshake for ws://<host>/~!ryx; an empty host takes the dialled
// address.
AfterHookFn WebSocketHook(std::string host);

}  // namespace brindlow::net
