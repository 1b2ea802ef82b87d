/*
 * Runs the HTTP CONNECT handshake: one request out, one response head in, and status 200 required.
 * Handshake only borrows the connection, so HttpConnectHandshake keeps ownership and closes it in
 * one place, whichever step failed.
 */
#include <boost/asio/write.hpp>

#include "net/proxy/dial.h"
#include "net/proxy/http_response_reader.h"
#include "net/proxy/prefixed_conn.h"

namespace brindlow::net::proxy {

namespace {

// The handshake proper; returns the bytes read past the proxy's answer.
Awaitable<Result<std::string>> Handshake(Conn& conn, const std::string& target, const std::optional<ProxyAuth>& auth) {
  ConnectRequest req{target, "Mozilla/5.0", ""};
  if (auth) req.proxy_authorization = BasicProxyAuthorization(auth->username, auth->password);
  auto bytes = BuildConnectRequest(req);
  if (!bytes.ok()) co_return bytes.error();
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(*bytes), kUseTuple);
  if (ec) co_return Error::Wrap("write CONNECT request", Error::FromCode(ec));

  HttpResponseReader reader(conn);
  auto head = co_await reader.ReadHead();
  if (!head.ok()) co_return head.error();
  if (head->status != 200) {
    co_return Error::WithDetail("DialTcpByHttpProxy error, StatusCode [" + std::to_string(head->status) + "]",
                                &kProxyRefused, head->status);
  }
  // A single read can return the head together with the tunnel's first bytes, which would be lost
  // if they stayed in the reader.
  co_return reader.TakeReadAhead();
}

}  // namespace

Awaitable<Result<ConnPtr>> HttpConnectHandshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth) {
  // Handshake holds references to conn, target and auth; they live in this coroutine's frame until
  // it finishes.
  auto ahead = co_await Handshake(*conn, target, auth);
  if (!ahead.ok()) {
    conn->Close();
    co_return ahead.error();
  }
  co_return WithPrefix(std::move(conn), std::move(*ahead));
}

}  // namespace brindlow::net::proxy
