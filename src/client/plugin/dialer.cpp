/*
 * Supplies a stateless dialer that hands host and port to the TCP connect with a fixed time limit.
 */
#include "client/plugin/dialer.h"

#include <chrono>

#include "net/tcp.h"

namespace brindlow::plugin {

TcpDialer DefaultTcpDialer() {
  return [](std::string host, std::uint16_t port) -> Awaitable<Result<net::ConnPtr>> {
    net::DialOptions opts;
    opts.timeout = std::chrono::seconds(30);
    return net::DialTcp(std::move(host), port, opts);
  };
}

}  // namespace brindlow::plugin
