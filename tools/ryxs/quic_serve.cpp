// Clients over QUIC (quicBindPort): each QUIC connection is served like a multiplexed
// TCP connection, every stream a login, work or visitor connection of its own.
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "net/quic/listener.h"
#include "ryxs/server.h"

namespace brindlow::ryxs {

using namespace std::chrono_literals;

Error Server::ListenQuic() {
  const auto& c = opts_.cfg;
  if (!c.QUICBindPort) return {};
  const auto& tls = c.Transport.TLS;
  auto server_tls = net::quic::NewServerTls(tls.CertFile, tls.KeyFile, tls.TrustedCaFile);
  if (!server_tls) return Error::Wrap("transport.tls (quic)", server_tls.error());
  ErrorCode ec;
  const auto address = asio::ip::make_address(c.BindAddr, ec);
  if (ec) return Error::Wrap("quicBindPort: bindAddr " + c.BindAddr, Error::FromCode(ec));
  net::quic::Settings settings;
  settings.keepalive_period = std::chrono::seconds(c.Transport.QUIC.KeepalivePeriod);
  settings.max_idle_timeout = std::chrono::seconds(c.Transport.QUIC.MaxIdleTimeout);
  settings.max_incoming_streams = static_cast<std::uint64_t>(c.Transport.QUIC.MaxIncomingStreams);
  settings.handshake_timeout = c.LoginTimeoutDuration();
  // Every client needs one QUIC connection; handshakes are bounded per address too, so
  // a flood from one address leaves room for the others.
  net::quic::ListenerLimits limits;
  limits.max_connections = static_cast<std::size_t>(c.MaxClients);
  auto l = net::quic::Listener::Listen(ex_, {address, static_cast<std::uint16_t>(*c.QUICBindPort)},
                                       std::move(server_tls).value(), settings, limits);
  if (!l) return Error::Wrap("quicBindPort " + std::to_string(*c.QUICBindPort), l.error());
  quic_listener_ = std::move(l).value();
  return {};
}

Awaitable<void> Server::QuicAcceptLoop(ContextPtr ctx) {
  while (!ctx->Done()) {
    auto conn = co_await quic_listener_->Accept();
    if (!conn) co_return;  // closed
    std::shared_ptr<net::quic::Connection> shared = std::move(conn).value();
    tasks_.Spawn("quic connection", [this, shared](ContextPtr) { return ServeQuicConnection(shared); });
  }
}

Awaitable<void> Server::ServeQuicConnection(std::shared_ptr<net::quic::Connection> conn) {
  const auto remote = conn->RemoteAddr().address;
  auto serve = ServeStreams(
      remote, [conn] { return conn->AcceptStream(); }, [conn] { conn->Close(0, ""); });
  co_await std::move(serve);
  conn->Close(0, "");
}

}  // namespace brindlow::ryxs
