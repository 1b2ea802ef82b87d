/*
 * Probes a service by opening a TCP connection and closing it at once; a completed connect is
 * success, with no data exchanged.
 */
#include "client/health/check.h"
#include "net/tcp.h"

namespace brindlow::health {

Awaitable<Error> TCPCheck(std::string addr) {
  // Without an address there is nothing to probe, which counts as success.
  if (addr.empty()) co_return Error{};
  auto host_port = net::SplitHostPort(addr);
  if (!host_port.ok()) co_return host_port.error();
  net::DialOptions opts;
  opts.timeout = std::chrono::milliseconds(0);  // the monitor's deadline bounds the check
  auto dial = net::DialTcp(host_port->first, host_port->second, opts);
  auto conn = co_await std::move(dial);
  if (!conn.ok()) co_return conn.error();
  (*conn)->Close();
  co_return Error{};
}

}  // namespace brindlow::health
