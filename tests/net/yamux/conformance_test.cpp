// Runs the Conn conformance suite over yamux streams, on TCP and on the in-memory pipe.
#include "net/conn_conformance.h"
#include "net/pipe.h"
#include "net/yamux/session.h"
#include "yamux_support.h"

namespace brindlow::net::test {
namespace {

struct Sessions {
  std::unique_ptr<yamux::Session> client, server;
};

// StreamPair awaits OpenStream before it calls AcceptStream, so an open has to finish without the
// other side accepting yet. A failed step throws its error text, and no half-built pair gets out.
Awaitable<ConnPair> StreamPair(ConnPtr a, ConnPtr b) {
  yamux::Config cfg;
  cfg.enable_keepalive = false;
  auto sessions = std::make_shared<Sessions>();
  sessions->client = yamux::Session::Client(std::move(a), cfg);
  sessions->server = yamux::Session::Server(std::move(b), cfg);
  auto opened = co_await sessions->client->OpenStream();
  if (!opened) throw std::runtime_error(opened.error().text());
  auto accepted = co_await sessions->server->AcceptStream();
  if (!accepted) throw std::runtime_error(accepted.error().text());
  // The shared sessions travel in the pair because both streams run over them. Without that
  // reference the two sessions would be destroyed when this coroutine ends, while the caller still
  // uses the streams.
  co_return ConnPair{sessions, std::move(*opened), std::move(*accepted)};
}

Awaitable<ConnPair> YamuxOverTcp() {
  auto [a, b] = co_await yamux::test::TcpPair();
  co_return co_await StreamPair(std::move(a), std::move(b));
}

Awaitable<ConnPair> YamuxOverPipe() {
  auto [a, b] = Pipe(co_await asio::this_coro::executor);
  co_return co_await StreamPair(std::move(a), std::move(b));
}

BRINDLOW_CONN_CONFORMANCE(YamuxOverTcp, YamuxOverTcp);
BRINDLOW_CONN_CONFORMANCE(YamuxOverPipe, YamuxOverPipe);

}  // namespace
}  // namespace brindlow::net::test
