/*
 * Builds matching client settings and server-side connection stacks for the transports under test.
 * The constructor writes one self-signed certificate to a temporary directory; the server's TLS
 * context loads it and the client configuration names the same file as its trusted CA. ServerStack
 * then peels the layers off an accepted connection in the order the client put them on. It does
 * not look at the mux flag, so a multiplexer is left to the caller.
 */
#include "client/test/transport_fixture.h"

#include <boost/asio/read.hpp>

#include "net/dial_hooks.h"
#include "net/tls.h"
#include "net/tls_config.h"
#include "net/websocket.h"

namespace brindlow::client::test {

TransportFixture::TransportFixture() {
  // The files must exist before the TLS configuration is made, because it is given their paths.
  auto pair = brindlow::test::SelfSigned({"brindlow.test"});
  cert_file_ = dir_.Write("server.crt", pair.cert_pem);
  key_file_ = dir_.Write("server.key", pair.key_pem);
  auto tls = net::NewServerTLSConfig(cert_file_, key_file_, "");
  if (!tls) throw std::runtime_error(tls.error().text());
  server_tls_ = *tls;
}

config::v1::ClientCommonConfig TransportFixture::Config(const Transport& t, std::uint16_t port,
                                                        const std::string& proxy_url) const {
  config::v1::ClientCommonConfig cfg;
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = port;
  cfg.Transport.Protocol = t.protocol;
  cfg.Transport.TCPMux = t.mux;
  cfg.Transport.TLS.Enable = t.tls;
  // The setting is a negative, so the flag is inverted here.
  cfg.Transport.TLS.DisableCustomTLSFirstByte = !t.first_byte;
  cfg.Transport.TLS.ServerName = "brindlow.test";
  cfg.Transport.TLS.TrustedCaFile = cert_file_;
  if (auto err = cfg.Complete()) throw std::runtime_error(err.text());
  // Set after Complete, so this value stands even when it is empty.
  cfg.Transport.ProxyURL = proxy_url;  // never from the environment of the test run
  return cfg;
}

namespace {

Awaitable<Error> ExpectMarker(net::Conn& conn) {
  unsigned char b = 0;
  // Reads exactly one byte, which leaves the start of the TLS handshake in the stream for
  // TlsServer.
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(&b, 1), kUseTuple);
  if (ec) co_return Error::FromCode(ec);
  if (b != net::kCustomTLSFirstByte) co_return Error::New("first byte is not the TLS marker");
  co_return Error{};
}

// Wraps the connection and finishes the handshake before handing it on, so the caller gets a
// stream ready for data or an error.
Awaitable<Result<net::ConnPtr>> TlsServer(net::ConnPtr conn, asio::ssl::context& ctx) {
  auto tls = std::make_unique<net::TlsConn>(std::move(conn), ctx);
  if (auto err = co_await tls->ServerHandshake()) co_return err;
  co_return net::ConnPtr(std::move(tls));
}

}  // namespace

Awaitable<Result<net::ConnPtr>> TransportFixture::ServerStack(const Transport& t, net::ConnPtr conn) {
  const bool tls = t.tls || t.protocol == "wss";
  // Here TLS is the outer layer and the WebSocket runs inside it, with no marker byte. The plain
  // "websocket" case below is the reverse: TLS, if enabled, runs inside the WebSocket.
  if (t.protocol == "wss") {
    auto inner = co_await TlsServer(std::move(conn), *server_tls_);
    if (!inner) co_return inner.error();
    co_return co_await net::WebSocketServer(std::move(inner).value());
  }
  if (t.protocol == "websocket") {
    auto ws = co_await net::WebSocketServer(std::move(conn));
    if (!ws) co_return ws.error();
    conn = std::move(ws).value();
  }
  if (tls) {
    if (t.first_byte) {
      if (auto err = co_await ExpectMarker(*conn)) co_return err;
    }
    co_return co_await TlsServer(std::move(conn), *server_tls_);
  }
  co_return conn;
}

}  // namespace brindlow::client::test
