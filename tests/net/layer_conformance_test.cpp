// Runs the Conn conformance suite over TLS built from client settings and the
// connection helpers.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/close_notify_conn.h"
#include "net/conn_conformance.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/tls_client.h"
#include "net/tls_config.h"
#include "net/websocket.h"
#include "net/wrap_conn.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::net::test {
namespace {

using namespace asio::experimental::awaitable_operators;

Awaitable<ConnPair> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which Port() then reports, so parallel runs do not
  // collide.
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  if (!listener.ok()) throw std::runtime_error(listener.error().text());
  // The && operator runs both operations at once. Awaiting Accept first would wait for a dial that
  // had not started.
  auto [client, server] = co_await (DialTcp("127.0.0.1", listener->Port()) && listener->Accept());
  if (!client.ok() || !server.ok()) throw std::runtime_error("tcp pair: dial or accept failed");
  co_return ConnPair{nullptr, std::move(*client), std::move(*server)};
}

Awaitable<ConnPair> PipePair() {
  auto [a, b] = Pipe(co_await asio::this_coro::executor);
  co_return ConnPair{nullptr, std::move(a), std::move(b)};
}

// The client end made by TLSClient from NewClientTLSConfig (trusting only the
// server's certificate), the server end by NewServerTLSConfig.
struct TlsFiles {
  // The members are initialized before this body runs, so dir already exists when the two files
  // are written into it.
  TlsFiles() {
    auto pair = brindlow::test::SelfSigned({"conn.test"});
    cert = dir.Write("server.crt", pair.cert_pem);
    key = dir.Write("server.key", pair.key_pem);
  }
  brindlow::test::TempDir dir;
  std::string cert, key;
  std::shared_ptr<asio::ssl::context> server;
};

Awaitable<ConnPair> ClientSettingsTlsPair() {
  auto files = std::make_shared<TlsFiles>();
  // The server's self-signed certificate is the one the client trusts, and the name must match the
  // one given to SelfSigned or the handshake fails.
  auto client_cfg = NewClientTLSConfig("", "", files->cert, "conn.test");
  auto server_cfg = NewServerTLSConfig(files->cert, files->key, "");
  if (!client_cfg.ok() || !server_cfg.ok()) throw std::runtime_error("tls settings failed");
  files->server = *server_cfg;
  auto inner = co_await TcpPair();
  auto server = std::make_unique<TlsConn>(std::move(inner.b), *files->server);
  // Each side of a TLS handshake waits for messages from the other, so the two must run together;
  // one after the other would never finish.
  auto [client, serr] = co_await (TLSClient(std::move(inner.a), *client_cfg) && server->ServerHandshake());
  if (!client.ok() || serr) throw std::runtime_error("tls pair: handshake failed");
  // files travels with the pair because the server end was built on *files->server. Otherwise the
  // context and the temporary directory would lose their owner when this coroutine ends.
  co_return ConnPair{files, std::move(*client), std::move(server)};
}

Awaitable<ConnPair> CloseNotifyPair() {
  auto inner = co_await PipePair();
  co_return ConnPair{nullptr, NewCloseNotifyConn(std::move(inner.a), [] {}), NewCloseNotifyConn(std::move(inner.b), [] {})};
}

Awaitable<ConnPair> WrappedPair() {
  auto inner = co_await TcpPair();
  // One end is given an address of its own and the other is not, so the suite runs over both ways
  // of wrapping.
  co_return ConnPair{nullptr, WrapReadWriteCloserConn(std::move(inner.a), nullptr, Addr{"tcp", "192.0.2.1:1"}),
                     WrapReadWriteCloserConn(std::move(inner.b), nullptr)};
}

// Both WebSocket ends after a real upgrade handshake over loopback TCP.
Awaitable<ConnPair> WebSocketPair() {
  auto inner = co_await TcpPair();
  // The client's upgrade request needs the server's reply, so both halves have to run at the same
  // time.
  auto [client, server] = co_await (WebSocketClient(std::move(inner.a), "conn.test") && WebSocketServer(std::move(inner.b)));
  if (!client.ok() || !server.ok()) throw std::runtime_error("websocket pair: handshake failed");
  co_return ConnPair{nullptr, std::move(*client), std::move(*server)};
}

// The macro gets the function, not a finished pair: each maker takes its executor from the
// coroutine that awaits it.
BRINDLOW_CONN_CONFORMANCE(TlsFromClientSettings, ClientSettingsTlsPair);
BRINDLOW_CONN_CONFORMANCE(CloseNotify, CloseNotifyPair);
BRINDLOW_CONN_CONFORMANCE(WrappedStream, WrappedPair);
BRINDLOW_CONN_CONFORMANCE(WebSocket, WebSocketPair);

}  // namespace
}  // namespace brindlow::net::test
