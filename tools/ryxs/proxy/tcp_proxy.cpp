/*
 * Accepts user connections on a server port and pairs each with a connection obtained through
 * env_.open_work_conn, passing bytes both ways until the join ends. NewTcpProxy checks and binds
 * the port before it builds the proxy, so port errors come from there and Start only has to spawn
 * the accept loop. That loop takes a slot from env_.budget for each user and serves the user in a
 * task of the same group. The tasks reach the object through this, so it must outlive them: Close,
 * then Wait, then destroy.
 */
#include "ryxs/proxy/tcp_proxy.h"

#include <optional>

#include "base/log.h"
#include "base/task.h"
#include "net/layer/join.h"
#include "net/tcp.h"
#include "ryxs/config.h"

namespace brindlow::ryxs {

namespace {

class TcpProxy final : public Proxy {
 public:
  TcpProxy(ProxyEnv env, std::string name, net::TcpListener listener)
      : env_(std::move(env)), name_(std::move(name)), listener_(std::move(listener)),
        ctx_(WithCancel(env_.ctx)), tasks_(env_.ex, ctx_) {}

  Result<std::string> Start() override {
    tasks_.Spawn("tcp proxy accept", [this](ContextPtr ctx) { return AcceptLoop(std::move(ctx)); });
    return ":" + std::to_string(listener_.Port());
  }

  void Close() override {
    if (closed_) return;
    // Set before the listener closes, so that an accept failing because of the close ends the loop
    // without a warning.
    closed_ = true;
    listener_.Close();
    ctx_->Cancel();
    tasks_.StopAll();
  }

  Awaitable<void> Wait() override { co_await tasks_.Wait(); }

  int RemotePort() const override { return listener_.Port(); }

 private:
  Awaitable<void> AcceptLoop(ContextPtr ctx) {
    while (!ctx->Done()) {
      auto user = co_await listener_.Accept();
      if (!user) {
        if (ctx->Done() || closed_) co_return;
        log::Warnf("[%s] accept user connection error: %v", name_, user.error());
        continue;
      }
      auto conn = std::shared_ptr<net::Conn>(std::move(user).value());
      auto ticket = env_.budget->TryTake();
      if (!ticket) {
        log::Warnf("[%s] user connection from %s refused: %d connections at once is the limit", name_,
                   conn->RemoteAddr().address, env_.budget->Max());
        conn->Close();
        continue;
      }
      // ServeUser does not take the ticket: the capture alone ties the budget slot to the life of
      // this closure.
      auto held = std::make_shared<ConnectionBudget::Ticket>(std::move(*ticket));
      tasks_.Spawn("tcp proxy user", [this, conn, held](ContextPtr) { return ServeUser(conn); });
    }
  }

  Awaitable<void> ServeUser(std::shared_ptr<net::Conn> user) {
    WorkConnAddrs addrs;
    if (auto ep = net::SplitHostPort(user->RemoteAddr().address)) std::tie(addrs.src_addr, addrs.src_port) = *ep;
    if (auto ep = net::SplitHostPort(user->LocalAddr().address)) std::tie(addrs.dst_addr, addrs.dst_port) = *ep;
    auto open = env_.open_work_conn(addrs);
    auto work = co_await std::move(open);
    if (!work) {
      log::Warnf("[%s] no work connection for a user from %s: %v", name_, user->RemoteAddr().address, work.error());
      user->Close();
      co_return;
    }
    log::Debugf("[%s] join a user connection from %s", name_, user->RemoteAddr().address);
    // Both connections are owned by this frame, which stays suspended here, so the references stay
    // valid for the whole join.
    auto joined = co_await net::JoinStreams(*user, *work.value());
    log::Debugf("[%s] user connection closed, %d bytes in, %d bytes out", name_, joined.a_to_b, joined.b_to_a);
  }

  ProxyEnv env_;
  std::string name_;
  net::TcpListener listener_;
  ContextPtr ctx_;
  TaskGroup tasks_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Proxy>> NewTcpProxy(ProxyEnv env, const msg::NewProxy& m) {
  if (m.RemotePort < 0 || m.RemotePort > 65535) return Error::New("remote port out of range");
  if (m.RemotePort != 0 && !env.cfg->PortAllowed(m.RemotePort)) {
    return Error::New("port " + std::to_string(m.RemotePort) + " is not allowed");
  }
  if (m.RemotePort == 0 && !env.cfg->AllowPorts.empty()) {
    // A free port must still come from the allowed list.
    for (const auto& r : env.cfg->AllowPorts) {
      // A non-zero Single wins over the range and gives one pass. With entries Single 7000 and
      // 2000 to 2002, the ports tried are 7000, 2000, 2001, 2002, and the first that binds is
      // used.
      const int from = r.Single != 0 ? r.Single : r.Start;
      const int to = r.Single != 0 ? r.Single : r.End;
      for (int p = from; p <= to; ++p) {
        auto l = net::TcpListener::Listen(env.ex, env.cfg->BindAddr, static_cast<std::uint16_t>(p));
        if (l) return std::unique_ptr<Proxy>(new TcpProxy(std::move(env), m.ProxyName, std::move(l).value()));
      }
    }
    return Error::New("no free port among the allowed ports");
  }
  // Port 0 gets here only when AllowPorts is empty; the listener then picks a free port, which
  // Start and RemotePort read back from it.
  auto l = net::TcpListener::Listen(env.ex, env.cfg->BindAddr, static_cast<std::uint16_t>(m.RemotePort));
  if (!l) return Error::Wrap("port " + std::to_string(m.RemotePort) + " cannot be used", l.error());
  return std::unique_ptr<Proxy>(new TcpProxy(std::move(env), m.ProxyName, std::move(l).value()));
}

}  // namespace brindlow::ryxs
