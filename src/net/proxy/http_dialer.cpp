#include <boost/asio/write.hpp>

#include "net/proxy/dial.h"
#include "net/proxy/http_response_reader.h"
#include "net/proxy/prefixed_conn.h"

namespace brindlow::net::proxy {

namespace {
Awaitable<Result<ConnPtr>> Fail(ConnPtr conn, Error err) {
  conn->Close();
  co_return err;
}
}  // namespace

Awaitable<Result<ConnPtr>> HttpConnectHandshake(ConnPtr conn, std::string target, std::optional<ProxyAuth> auth) {
  ConnectRequest req{target, "Mozilla/5.0", ""};
  if (auth) req.proxy_authorization = BasicProxyAuthorization(auth->username, auth->password);
  auto bytes = BuildConnectRequest(req);
  if (!bytes.ok()) co_return co_await Fail(std::move(conn), bytes.error());
  auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(*bytes), kUseTuple);
  if (wec) co_return co_await Fail(std::move(conn), Error::Wrap("write CONNECT request", Error::FromCode(wec)));

  HttpResponseReader reader(*conn);
  auto head = co_await reader.ReadHead();
  if (!head.ok()) co_return co_await Fail(std::move(conn), head.error());
  if (head->status != 200) {
    co_return co_await Fail(std::move(conn),
                            Error::WithDetail("DialTcpByHttpProxy error, StatusCode [" + std::to_string(head->status) + "]",
                                              &kProxyRefused, head->status));
  }
  std::string ahead = reader.TakeReadAhead();
  co_return WithPrefix(std::move(conn), std::move(ahead));
}

}  // namespace brindlow::net::proxy
