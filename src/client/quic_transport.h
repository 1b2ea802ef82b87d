// The QUIC connection a connector keeps when transport.protocol is "quic": every
// connection to the server is then a stream of it.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "config/v1/common.h"
#include "net/quic/connection.h"
#include "net/quic/settings.h"

namespace brindlow::client {

// transport.quic in the QUIC layer's terms; the handshake may take dialServerTimeout.
net::quic::Settings QuicSettings(const config::v1::ClientCommonConfig& cfg);

// Dials the server over QUIC with the TLS settings (the certificate, key and CA files
// only when transport.tls.enable is on; the server name always) and application
// protocol "ryx". Cancelled with ctx. A TLS settings failure is logged as the other
// transports log it.
Awaitable<Result<std::shared_ptr<net::quic::Connection>>> DialQuicServer(ContextPtr ctx,
                                                                        const config::v1::ClientCommonConfig& cfg);

}  // namespace brindlow::client
