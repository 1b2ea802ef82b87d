// TLS client layer built from ClientTLSConfig: it keeps the settings alive for as
// long as the connection lives and verifies the server for the configured name.
#pragma once

#include "base/error.h"
#include "net/conn.h"
#include "net/tls_config.h"

namespace brindlow::net {

// Wraps inner and runs the client handshake. On failure inner is closed.
Awaitable<Result<ConnPtr>> TLSClient(ConnPtr inner, const ClientTLSConfig& cfg);

}  // namespace brindlow::net
