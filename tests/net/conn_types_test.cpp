// Runs the Conn conformance suite over the connection types of this folder.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/conn_conformance.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/certs.h"

namespace brindlow::net::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Makes a connected loopback pair. Failures are thrown because the factory returns a plain
// ConnPair with no place for an error. The listener ends with this coroutine; the accepted socket
// does not depend on it, so keep stays null.
Awaitable<ConnPair> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  if (!listener.ok()) throw std::runtime_error(listener.error().text());
  auto [client, server] = co_await (DialTcp("127.0.0.1", listener->Port()) && listener->Accept());
  if (!client.ok() || !server.ok()) throw std::runtime_error("tcp pair: dial or accept failed");
  co_return ConnPair{nullptr, std::move(*client), std::move(*server)};
}

Awaitable<ConnPair> PipePair() {
  auto [a, b] = Pipe(co_await asio::this_coro::executor);
  co_return ConnPair{nullptr, std::move(a), std::move(b)};
}

// Both contexts in one object, so a single shared pointer can keep them alive for the two ends.
struct TlsContexts {
  TlsContexts() {
    auto pair = brindlow::test::SelfSigned({"conn.test"});
    server.use_certificate_chain(asio::buffer(pair.cert_pem));
    server.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
    client.add_certificate_authority(asio::buffer(pair.cert_pem));
    client.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
};

// TLS over whatever pair `inner` makes.
template <Awaitable<ConnPair> (*Inner)()>
Awaitable<ConnPair> TlsPair() {
  auto ctx = std::make_shared<TlsContexts>();
  // Just the two ends are taken over; inner.keep is dropped on return. TcpPair and PipePair leave
  // it null, but an Inner that fills it would need it carried along.
  auto inner = co_await Inner();
  auto client = std::make_unique<TlsConn>(std::move(inner.a), ctx->client);
  auto server = std::make_unique<TlsConn>(std::move(inner.b), ctx->server);
  // Each handshake waits for messages from the other, so they run together.
  auto [cerr, serr] = co_await (client->ClientHandshake("conn.test") && server->ServerHandshake());
  if (cerr || serr) throw std::runtime_error("tls pair: " + cerr.text() + serr.text());
  // ConnPair declares keep first, so it is destroyed last, after both TLS ends.
  co_return ConnPair{ctx, std::move(client), std::move(server)};
}

// All four cases leave peer_sees_end at true, so the suite also checks what the peer learns of a
// close.
BRINDLOW_CONN_CONFORMANCE(Tcp, TcpPair);
BRINDLOW_CONN_CONFORMANCE(Pipe, PipePair);
BRINDLOW_CONN_CONFORMANCE(TlsOverTcp, TlsPair<TcpPair>);
BRINDLOW_CONN_CONFORMANCE(TlsOverPipe, TlsPair<PipePair>);

}  // namespace
}  // namespace brindlow::net::test
