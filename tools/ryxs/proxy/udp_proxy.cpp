#include "ryxs/proxy/udp_proxy.h"

#include <map>

#include <boost/asio/ip/udp.hpp>

#include "base/buffer_pool.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "client/udp/packet.h"
#include "client/udp/tunnel_reader.h"
#include "msg/io.h"
#include "ryxs/config.h"

namespace brindlow::ryxs {

namespace {

using namespace std::chrono_literals;
using Endpoint = asio::ip::udp::endpoint;

// Users (source addresses) one proxy serves at once, and how long one is remembered
// without a datagram from it. Replies go only to users that are remembered.
constexpr std::size_t kMaxPeers = 1024;
constexpr Duration kPeerIdle = 60s;
// Largest datagram taken from a user.
constexpr std::size_t kMaxDatagram = 64 * 1024;
// Datagrams waiting for the work connection; more are dropped.
constexpr std::size_t kQueueSize = 1024;
// Pause before asking again when no work connection came.
constexpr Duration kRetryPause = 1s;

class UdpProxy final : public Proxy {
 public:
  UdpProxy(ProxyEnv env, std::string name, asio::ip::udp::socket sock)
      : env_(std::move(env)), name_(std::move(name)), sock_(std::move(sock)), queue_(kQueueSize),
        ctx_(WithCancel(env_.ctx)), tasks_(env_.ex, ctx_) {}

  Result<std::string> Start() override {
    tasks_.Spawn("udp proxy users", [this](ContextPtr) { return UserReader(); });
    tasks_.Spawn("udp proxy writer", [this](ContextPtr) { return WorkWriter(); });
    tasks_.Spawn("udp proxy work", [this](ContextPtr ctx) { return WorkLoop(std::move(ctx)); });
    return ":" + std::to_string(sock_.local_endpoint().port());
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ErrorCode ec;
    sock_.close(ec);
    queue_.Close();
    opened_.Close();
    if (work_) work_->Close();
    ctx_->Cancel();
    tasks_.StopAll();
  }

  Awaitable<void> Wait() override { co_await tasks_.Wait(); }
  int RemotePort() const override { return sock_.local_endpoint().port(); }

 private:
  // Datagrams from users, queued for the client; a full queue drops them.
  Awaitable<void> UserReader() {
    pool::Buffer buf(kMaxDatagram);
    Endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, kUseTuple);
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted) co_return;
        // An ICMP error of an earlier reply costs nothing; anything else ends the proxy's
        // users rather than spinning on a broken socket.
        if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
            ec == asio::error::network_unreachable) {
          continue;
        }
        log::Warnf("[%s] udp port read error: %v", name_, Error::FromCode(ec));
        co_return;
      }
      if (!Remember(from)) continue;
      const msg::Message m{udp::NewUDPPacket(std::span<const unsigned char>(buf.data(), n), from)};
      (void)queue_.TrySend(m);
    }
  }

  // Whether the user may send: known, or room for one more (idle users are forgotten).
  bool Remember(const Endpoint& from) {
    const auto now = std::chrono::steady_clock::now();
    auto it = peers_.find(from);
    if (it != peers_.end()) {
      it->second = now;
      return true;
    }
    if (peers_.size() >= kMaxPeers) {
      std::erase_if(peers_, [&](const auto& p) { return now - p.second > kPeerIdle; });
      if (peers_.size() >= kMaxPeers) return false;
    }
    peers_.emplace(from, now);
    return true;
  }

  // Writes the queued datagrams to the current work connection. Without one they wait
  // in the queue (which drops what does not fit) until the work loop has the next.
  Awaitable<void> WorkWriter() {
    for (;;) {
      auto next = co_await queue_.Receive();
      if (!next) co_return;
      auto work = work_;
      if (!work) {
        auto opened = co_await opened_.Receive();
        if (!opened) co_return;
        work = *opened;
      }
      auto write = msg::WriteMsg(*work, *next);
      if (Error err = co_await std::move(write)) work->Close();  // the work loop opens the next
    }
  }

  // Keeps one work connection and sends the client's replies to their users.
  Awaitable<void> WorkLoop(ContextPtr ctx) {
    while (!ctx->Done() && !closed_) {
      auto open = env_.open_work_conn(WorkConnAddrs{});
      auto conn = co_await std::move(open);
      if (!conn) {
        log::Warnf("[%s] no work connection for udp: %v", name_, conn.error());
        auto pause = Sleep(ctx, kRetryPause);
        if (!co_await std::move(pause)) co_return;
        continue;
      }
      work_ = std::shared_ptr<net::Conn>(std::move(conn).value());
      auto work = work_;
      while (opened_.TryReceive()) {
      }
      (void)opened_.TrySend(work);  // wakes a writer waiting for a connection
      const auto opened = std::chrono::steady_clock::now();
      for (;;) {
        auto read = udp::ReadTunnelMsg(*work);
        auto m = co_await std::move(read);
        if (!m) break;
        if (!m->has_value()) continue;  // a packet that could not be decoded: that datagram only
        auto* p = std::get_if<msg::UDPPacket>(&**m);
        if (p == nullptr || !p->RemoteAddr) continue;  // Ping, or nothing to deliver
        auto to = udp::FromUDPAddr(*p->RemoteAddr);
        if (!to || !Known(*to)) continue;
        auto [ec, n] = co_await sock_.async_send_to(asio::buffer(p->Content.data), *to, kUseTuple);
        if (ec && closed_) co_return;
      }
      work->Close();
      if (work_ == work) work_.reset();
      log::Debugf("[%s] udp work connection ended", name_);
      // One the client closed at once (it had not taken the proxy yet): not in a tight loop.
      if (std::chrono::steady_clock::now() - opened < kRetryPause) {
        auto pause = Sleep(ctx, kRetryPause);
        if (!co_await std::move(pause)) co_return;
      }
    }
  }

  bool Known(const Endpoint& to) {
    auto it = peers_.find(to);
    if (it == peers_.end()) return false;
    if (std::chrono::steady_clock::now() - it->second > kPeerIdle) {
      peers_.erase(it);
      return false;
    }
    return true;
  }

  ProxyEnv env_;
  std::string name_;
  asio::ip::udp::socket sock_;
  Channel<msg::Message> queue_;
  Channel<std::shared_ptr<net::Conn>> opened_{1};  // the newest work connection, for a waiting writer
  std::map<Endpoint, std::chrono::steady_clock::time_point> peers_;
  std::shared_ptr<net::Conn> work_;
  ContextPtr ctx_;
  TaskGroup tasks_;
  bool closed_ = false;
};

Result<asio::ip::udp::socket> Bind(const Executor& ex, const std::string& host, int port) {
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::New("invalid bind address " + host);
  asio::ip::udp::socket s(ex);
  s.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) s.bind(Endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return Error::New("port " + std::to_string(port) + " cannot be used: " + ec.message());
  return s;
}

}  // namespace

Result<std::unique_ptr<Proxy>> NewUdpProxy(ProxyEnv env, const msg::NewProxy& m) {
  if (m.RemotePort < 0 || m.RemotePort > 65535) return Error::New("remote port out of range");
  if (m.RemotePort != 0 && !env.cfg->PortAllowed(m.RemotePort)) {
    return Error::New("port " + std::to_string(m.RemotePort) + " is not allowed");
  }
  if (m.RemotePort == 0 && !env.cfg->AllowPorts.empty()) {
    int tries = 0;
    for (const auto& r : env.cfg->AllowPorts) {
      const int from = r.Single != 0 ? r.Single : r.Start;
      const int to = r.Single != 0 ? r.Single : r.End;
      for (int p = from; p <= to && tries < 1000; ++p, ++tries) {
        auto s = Bind(env.ex, env.cfg->BindAddr, p);
        if (s) return std::unique_ptr<Proxy>(new UdpProxy(std::move(env), m.ProxyName, std::move(s).value()));
      }
    }
    return Error::New("no free port among the allowed ports");
  }
  auto s = Bind(env.ex, env.cfg->BindAddr, m.RemotePort);
  if (!s) return s.error();
  return std::unique_ptr<Proxy>(new UdpProxy(std::move(env), m.ProxyName, std::move(s).value()));
}

}  // namespace brindlow::ryxs
