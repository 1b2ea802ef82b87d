/*
 * Resolves a host, takes the first address found and hands it with its port to DialKcpEndpoint,
 * turning each failure into an error that names the target.
 */
#include "net/kcp/dial_kcp.h"

#include "net/dns.h"
#include "net/kcp/socket_session.h"

namespace brindlow::net::kcp {

Awaitable<Result<ConnPtr>> DialKcp(std::string host, std::uint16_t port, std::optional<std::string> local_ip) {
  const std::string where = "dial kcp " + host + ":" + std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  // The new session needs a NetExecutor, so the coroutine has to run on one; target gives null
  // when the executor wraps another type.
  const auto* net = ex.target<NetExecutor>();
  if (net == nullptr) co_return Error::New(where + ": not on the network thread");
  auto [rec, results] = co_await ResolveTcp(host, std::to_string(port));  // the process-wide resolver
  if (rec) co_return Error::Wrap(where + ": lookup " + host, Error::FromCode(rec));
  if (results.empty()) co_return Error::New(where + ": no addresses");
  const auto ep = results.begin()->endpoint();
  auto conn = DialKcpEndpoint(*net, udp::Endpoint(ep.address(), ep.port()), local_ip.value_or(""));
  if (!conn) co_return Error::Wrap(where, conn.error());
  co_return std::move(conn).value();
}

}  // namespace brindlow::net::kcp
