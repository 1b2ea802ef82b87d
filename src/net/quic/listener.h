// A QUIC server on one UDP socket: datagrams go to their connection by connection ID; a
// new connection is handed out by Accept once its handshake is done.
//
// Everything a client sends is bounded: connections at once, handshakes in progress (in
// all and per source address, so a flood from one address leaves room for others), the
// queue of connections not yet accepted, datagram size, handshake time (Settings), and
// streams per connection (Settings::max_incoming_streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "net/quic/connection.h"
#include "net/quic/settings.h"
#include "net/quic/tls.h"

namespace brindlow::net::quic {

struct ListenerLimits {
  std::size_t max_connections = 1000;        // handshaking or established
  std::size_t max_handshakes = 256;          // in progress at once
  std::size_t max_handshakes_per_address = 16;
  std::size_t accept_backlog = 128;          // established, not yet accepted
};

namespace detail {
class ListenerCore;
}

class Listener {
 public:
  // Binds now; serves once the executor runs. ex must be an io_context's executor.
  static Result<std::unique_ptr<Listener>> Listen(const Executor& ex, const asio::ip::udp::endpoint& endpoint,
                                                  ServerTls tls, Settings settings, ListenerLimits limits = {});
  // Closes the socket and every connection that came through it.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake is done; fails once the listener is closed.
  Awaitable<Result<std::unique_ptr<Connection>>> Accept();
  // Idempotent; on the listener's executor.
  void Close();
  std::uint16_t Port() const;
  // Connections alive (handshaking or established).
  std::size_t NumConnections() const;

 private:
  explicit Listener(std::shared_ptr<detail::ListenerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ListenerCore> core_;
};

}  // namespace brindlow::net::quic
