// A QUIC connection, made by Dial (client) or a Listener (server). Each stream is a Conn
// of its own. Closing the connection ends every stream it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "net/quic/settings.h"
#include "net/quic/tls.h"

namespace brindlow::net::quic {

namespace detail {
class ConnectionCore;
}

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  // Closes with application error code 0.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting for as long as the peer's stream limit
  // requires; fails once the connection has ended (or the caller is cancelled).
  Awaitable<Result<ConnPtr>> OpenStream();
  // The next stream the peer opened.
  Awaitable<Result<ConnPtr>> AcceptStream();
  // Sends CONNECTION_CLOSE with the application error code and reason, and ends every
  // stream. Idempotent; callable from any thread.
  void Close(std::uint64_t app_error_code = 0, std::string reason = {});
  // On the connection's executor.
  bool IsClosed() const;
  Error CloseError() const;
  std::size_t NumStreams() const;

  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  Executor get_executor() const;

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

// Dials host:port over UDP and completes the handshake (bounded by the settings'
// handshake time-out). Runs on the caller's executor, which must be an io_context's.
Awaitable<Result<std::unique_ptr<Connection>>> Dial(std::string host, std::uint16_t port, ClientTls tls,
                                                    Settings settings);

}  // namespace brindlow::net::quic
