// The way a service reaches its server for one login attempt: the control connection
// first, then one connection per work or visitor connection — separate dials, or
// streams of one multiplexed connection when transport.tcpMux is on.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "config/v1/common.h"
#include "net/conn.h"

namespace brindlow::client {

class Connector {
 public:
  virtual ~Connector() = default;
  // Releases the shared transport; connections handed out stay open unless they are
  // streams of it. Acts once; later calls return no error.
  virtual Error Close() = 0;
  // One new connection to the server. Safe to call from several tasks at once.
  virtual Awaitable<Result<net::ConnPtr>> Connect() = 0;
  // Prepares the shared transport when the configuration asks for one. Once, before
  // the first Connect. Open and the first Connect after it (a login's control
  // connection) take at most transport.dialServerTimeout together.
  virtual Awaitable<Error> Open() = 0;
};

// A client session of a stream multiplexer over one connection.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual Awaitable<Result<net::ConnPtr>> OpenStream() = 0;
  virtual void Close() = 0;
};

// Starts a client multiplexer session over conn with the configuration's settings.
using MuxSessionFactory = std::function<Result<std::unique_ptr<MuxSession>>(
    const ContextPtr& ctx, net::ConnPtr conn, const config::v1::ClientCommonConfig& cfg)>;

// ctx is the service's context (cancellation, logger). mux makes the multiplexer
// session when transport.tcpMux is on; without one, a yamux client session is used.
std::unique_ptr<Connector> NewConnector(ContextPtr ctx, config::v1::ClientCommonConfig cfg,
                                        MuxSessionFactory mux = {});

}  // namespace brindlow::client
