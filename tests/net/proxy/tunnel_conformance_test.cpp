// The connection a proxy handshake hands back behaves as every Conn must. The
// scripted proxy answers in the same segment as one byte of tunnel data, so the
// tunnel is the read-ahead layer, here read past its prefix before the cases run.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "net/conn_conformance.h"
#include "net/proxy/dial.h"
#include "net/proxy/prefixed_conn.h"
#include "net/tcp.h"

namespace brindlow::net::test {
namespace {

using namespace asio::experimental::awaitable_operators;

Awaitable<ConnPair> HttpTunnelPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  if (!listener.ok()) throw std::runtime_error(listener.error().text());
  auto [client, server] = co_await (DialTcp("127.0.0.1", listener->Port()) && listener->Accept());
  if (!client.ok() || !server.ok()) throw std::runtime_error("loopback connection failed");

  const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nx";
  co_await asio::async_write(**server, asio::buffer(answer), asio::use_awaitable);
  auto tunnel = co_await proxy::HttpConnectHandshake(std::move(*client), "t.example:1", std::nullopt);
  if (!tunnel.ok()) throw std::runtime_error(tunnel.error().text());
  if (dynamic_cast<proxy::PrefixedConn*>(tunnel->get()) == nullptr) throw std::runtime_error("no read-ahead layer");

  std::string request;
  co_await asio::async_read_until(**server, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
  char x = 0;
  co_await asio::async_read(**tunnel, asio::buffer(&x, 1), asio::use_awaitable);
  if (x != 'x') throw std::runtime_error("read-ahead byte lost");
  co_return ConnPair{nullptr, std::move(*tunnel), std::move(*server)};
}

BRINDLOW_CONN_CONFORMANCE(HttpTunnel, HttpTunnelPair);

}  // namespace
}  // namespace brindlow::net::test
