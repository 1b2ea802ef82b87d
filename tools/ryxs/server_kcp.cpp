// The KCP port of the server: sessions accepted there are served exactly as TCP
// connections are (the transport sniff, login, control and work connections, yamux
// on them when tcpMux is on).
#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "net/kcp/listener.h"
#include "ryxs/server.h"

namespace brindlow::ryxs {

using namespace std::chrono_literals;

Error Server::ListenKcp() {
  const auto& c = opts_.cfg;
  if (!c.KCPBindPort) return {};
  const std::string where = "kcpBindPort " + c.BindAddr + ":" + std::to_string(*c.KCPBindPort);
  ErrorCode ec;
  auto addr = asio::ip::make_address(c.BindAddr.empty() ? "0.0.0.0" : c.BindAddr, ec);
  if (ec) return Error::Wrap(where, Error::FromCode(ec));
  const auto* net = ex_.target<net::NetExecutor>();
  if (net == nullptr) return Error::New(where + ": not on an io_context");
  net::kcp::ListenerOptions o;
  // A session is a connection: it counts against the same limit.
  o.max_sessions = static_cast<std::size_t>(c.MaxConnections);
  auto l = net::kcp::Listener::Listen(*net, {addr, static_cast<std::uint16_t>(*c.KCPBindPort)}, o);
  if (!l) return Error::Wrap(where, l.error());
  kcp_listener_ = std::move(l).value();
  return {};
}

void Server::StartKcp() {
  if (!kcp_listener_) return;
  tasks_.Spawn("kcp accept", [this](ContextPtr ctx) { return KcpAcceptLoop(std::move(ctx)); });
  log::Infof("ryxs listening for kcp on %s", kcp_listener_->LocalAddr().address);
}

void Server::StopKcp() {
  if (kcp_listener_) kcp_listener_->Close();
}

Awaitable<void> Server::KcpAcceptLoop(ContextPtr ctx) {
  while (!ctx->Done()) {
    auto accept = WithContext(ctx, kcp_listener_->Accept());
    auto conn = co_await std::move(accept);
    if (!conn) co_return;  // closed or stopped
    Spawn("kcp session", std::move(conn).value(), [this](net::ConnPtr c) { return ServeConnection(std::move(c)); });
  }
}

}  // namespace brindlow::ryxs
