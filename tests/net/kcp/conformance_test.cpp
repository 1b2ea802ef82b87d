// Runs the Conn conformance suite over KCP sessions on loopback: directly, and through a
// relay that drops 5 % of the datagrams each way.
#include <boost/asio/ip/address_v4.hpp>

#include "loss_relay.h"
#include "net/conn_conformance.h"
#include "net/kcp/socket_session.h"

namespace brindlow::net::test {
namespace {

using kcp::test::LossRelay;

udp::UdpSocket Loopback(NetExecutor ex) {
  auto s = udp::UdpSocket::Open(ex, udp::Endpoint(asio::ip::address_v4::loopback(), 0), kcp::kKcpSocketBuffer);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

NetExecutor NetEx(const Executor& ex) {
  const auto* io = ex.target<NetExecutor>();
  if (io == nullptr) throw std::logic_error("not an io_context executor");
  return *io;
}

// drop = 0: the two sockets talk directly; otherwise through a loss relay.
Awaitable<ConnPair> KcpPair(double drop) {
  auto ex = NetEx(co_await asio::this_coro::executor);
  auto a_sock = Loopback(ex), b_sock = Loopback(ex);
  const auto a_ep = a_sock.LocalEndpoint(), b_ep = b_sock.LocalEndpoint();
  std::shared_ptr<LossRelay> relay;
  udp::Endpoint a_peer = b_ep, b_peer = a_ep;
  if (drop > 0) {
    relay = std::make_shared<LossRelay>(ex, a_ep, b_ep, drop, 7);
    a_peer = relay->front();
    b_peer = relay->back();
  }
  auto a = kcp::NewKCPConnFromUDP(std::move(a_sock), a_peer, true);
  auto b = kcp::NewKCPConnFromUDP(std::move(b_sock), b_peer, true);
  if (!a || !b) throw std::runtime_error("kcp session");
  co_return ConnPair{relay, std::move(*a), std::move(*b)};
}

INSTANTIATE_TEST_SUITE_P(Kcp, ConnConformance,
                         ::testing::Values(ConnCase{"Kcp", [] { return KcpPair(0); }, false},
                                           ConnCase{"KcpWithLoss", [] { return KcpPair(0.05); }, false}));

}  // namespace
}  // namespace brindlow::net::test
