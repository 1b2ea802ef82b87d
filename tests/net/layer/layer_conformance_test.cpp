// Runs the Conn conformance suite over each stream layer, and over the full stack of
// a proxy work connection (limit -> encryption -> compression).
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/conn_conformance.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/limit_conn.h"
#include "net/pipe.h"
#include "net/tcp.h"

namespace brindlow::net::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Recycle functions of pooled compression layers, called once both ends are gone.
struct Recycler {
  std::vector<std::function<void()>> recycle;
  ~Recycler() {
    for (auto& r : recycle) r();
  }
};

ConnPtr Encrypted(ConnPtr c, Recycler&) {
  auto e = EncryptStream(std::move(c), "token");
  if (!e.ok()) throw std::runtime_error(e.error().text());
  return std::move(*e);
}
ConnPtr CompressedPooled(ConnPtr c, Recycler& r) {
  auto [conn, recycle] = CompressStream(std::move(c));
  r.recycle.push_back(std::move(recycle));
  return std::move(conn);
}
ConnPtr CompressedUnpooled(ConnPtr c, Recycler&) { return CompressStreamUnpooled(std::move(c)); }
ConnPtr Limited(ConnPtr c, Recycler&) {
  // Generous enough not to slow the suite; the waits have tests of their own. One
  // bucket for both ends, as for the connections of one proxy.
  static auto bucket = std::make_shared<limit::TokenBucket>(std::size_t{1} << 32, std::size_t{1} << 20);
  return limit::NewLimitConn(std::move(c), bucket);
}
ConnPtr FullStack(ConnPtr c, Recycler& r) { return CompressedPooled(Encrypted(Limited(std::move(c), r), r), r); }

Awaitable<ConnPair> PipeInner() {
  auto [a, b] = Pipe(co_await asio::this_coro::executor);
  co_return ConnPair{nullptr, std::move(a), std::move(b)};
}

Awaitable<ConnPair> TcpInner() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  if (!listener.ok()) throw std::runtime_error(listener.error().text());
  auto [client, server] = co_await (DialTcp("127.0.0.1", listener->Port()) && listener->Accept());
  if (!client.ok() || !server.ok()) throw std::runtime_error("tcp pair: dial or accept failed");
  co_return ConnPair{nullptr, std::move(*client), std::move(*server)};
}

// Both ends of the inner pair wrapped by the same layer.
template <ConnPtr (*Wrap)(ConnPtr, Recycler&), Awaitable<ConnPair> (*Inner)() = PipeInner>
Awaitable<ConnPair> Layered() {
  auto inner = co_await Inner();
  auto recycler = std::make_shared<Recycler>();
  auto a = Wrap(std::move(inner.a), *recycler);
  auto b = Wrap(std::move(inner.b), *recycler);
  co_return ConnPair{recycler, std::move(a), std::move(b)};
}

BRINDLOW_CONN_CONFORMANCE(Encrypted, Layered<Encrypted>);
BRINDLOW_CONN_CONFORMANCE(CompressedPooled, Layered<CompressedPooled>);
BRINDLOW_CONN_CONFORMANCE(CompressedUnpooled, Layered<CompressedUnpooled>);
BRINDLOW_CONN_CONFORMANCE(Limited, Layered<Limited>);
BRINDLOW_CONN_CONFORMANCE(FullStackOverPipe, Layered<FullStack>);
// Over TCP only the uncompressed layers: the suite stalls a writer with 32 MiB of one
// repeated byte, which compresses to less than loopback TCP buffers hold.
BRINDLOW_CONN_CONFORMANCE(EncryptedOverTcp, Layered<Encrypted, TcpInner>);
BRINDLOW_CONN_CONFORMANCE(LimitedOverTcp, Layered<Limited, TcpInner>);

}  // namespace
}  // namespace brindlow::net::test
