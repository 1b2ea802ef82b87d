/*
 * Builds after-hooks that Dial awaits one at a time, each working on the connection left in conn.
 * The marker byte is written to conn as it stands, while the TLS and WebSocket hooks move conn
 * into a handshake and put the wrapped connection back.
 */
#include "net/dial_hooks.h"

#include <boost/asio/write.hpp>

#include "net/tls_client.h"
#include "net/websocket.h"

namespace brindlow::net {

AfterHookFn CustomFirstByteHook() {
  return [](ContextPtr ctx, ConnPtr& conn, const std::string&) -> Awaitable<Result<ContextPtr>> {
    const unsigned char marker = kCustomTLSFirstByte;
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(&marker, 1), kUseTuple);
    if (ec) co_return Error::Wrap("write tls first byte", Error::FromCode(ec));
    co_return ctx;
  };
}

AfterHookFn TLSHook(ClientTLSConfig cfg) {
  // The coroutine reads cfg from the closure, so the hook object must outlive the awaited call.
  return [cfg = std::move(cfg)](ContextPtr ctx, ConnPtr& conn, const std::string&) -> Awaitable<Result<ContextPtr>> {
    auto tls = co_await TLSClient(std::move(conn), cfg);
    if (!tls) co_return tls.error();
    conn = std::move(tls).value();
    co_return ctx;
  };
}

AfterHookFn WebSocketHook(std::string host) {
  return [host = std::move(host)](ContextPtr ctx, ConnPtr& conn, const std::string& address) -> Awaitable<Result<ContextPtr>> {
    // address remains the server's even when a proxy was dialled.
    auto ws = co_await WebSocketClient(std::move(conn), host.empty() ? address : host);
    if (!ws) co_return ws.error();
    conn = std::move(ws).value();
    co_return ctx;
  };
}

}  // namespace brindlow::net
