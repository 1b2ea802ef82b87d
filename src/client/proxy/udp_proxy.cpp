/*
 * Moves datagrams between a work connection and the local service through two queues. Reader puts
 * UDPPacket messages from the stream into the read queue, the forwarder exchanges them with the
 * service, and replies join the heartbeat Pings in the send queue, which Sender alone writes to
 * the stream. Run must succeed first, since it resolves the address the forwarder uses. UDPProxy
 * keeps a single current connection and replaces it, while SUDPProxy runs many side by side under
 * one close signal.
 */
#include "client/proxy/udp_proxy.h"

#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "client/udp/forwarder.h"
#include "client/udp/tunnel_reader.h"
#include "msg/io.h"
#include "msg/msg_json.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/limit_conn.h"

namespace brindlow::proxy {

namespace {

using udp::MessageChannel;
using udp::PacketChannel;

// What one work connection of a udp or sudp proxy runs on: the layered stream, its
// queues each way and its tasks.
struct UDPWork {
  // The group is built from the member ctx, not from parent, so ctx has to stay declared before
  // tasks.
  UDPWork(Executor ex, ContextPtr parent, net::ConnPtr c)
      : conn(std::move(c)),
        read(std::make_shared<PacketChannel>(udp::kQueueSize)),
        send(std::make_shared<MessageChannel>(udp::kQueueSize)),
        ctx(WithCancel(parent)),
        tasks(std::move(ex), ctx) {}
  // Ends the connection's tasks: idempotent.
  void Close() {
    // Each step frees a different waiter: the closed stream ends Reader's pending read, the closed
    // queues end waiting sends and receives, and the cancelled context wakes Heartbeat from its
    // sleep.
    conn->Close();
    read->Close();
    send->Close();
    ctx->Cancel();
  }
  net::ConnPtr conn;
  std::shared_ptr<PacketChannel> read;
  std::shared_ptr<MessageChannel> send;
  ContextPtr ctx;
  TaskGroup tasks;
};

// Zero or less falls back to 1500 bytes and large values are capped at 64 KiB: 0 gives 1500, 4000
// stays 4000, 100000 becomes 65536.
std::size_t PacketSize(const config::v1::ClientCommonConfig& c) {
  constexpr std::int64_t kMax = 64 * 1024;
  if (c.UDPPacketSize <= 0) return 1500;
  return static_cast<std::size_t>(std::min(c.UDPPacketSize, kMax));
}

std::string BodyText(const msg::Message& m) { return msg::MarshalBody(m); }

// The local service's address; an error when it is not an address this host can reach.
Result<udp::Endpoint> ResolveLocal(const std::string& host, int port) {
  // Checked before the narrowing cast below, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return Error::New("invalid local port " + std::to_string(port));
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return udp::Endpoint(addr, static_cast<unsigned short>(port));
  // A name: looked up once when the proxy starts (local names such as localhost).
  asio::io_context io;
  asio::ip::udp::resolver r(io);
  // This lookup is synchronous: it blocks the calling thread and needs no running io_context. Only
  // the first result is used, and a name that later points elsewhere is followed only when Run is
  // called again.
  auto results = r.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    return Error::New("resolve udp address " + host + ":" + std::to_string(port) + ": " +
                      (ec ? ec.message() : std::string("no address")));
  }
  return results.begin()->endpoint();
}

// The layers of every udp and sudp work connection: limit, encryption keyed by the token,
// unpooled compression. Empty on failure (logged).
net::ConnPtr LayerWorkConn(const BaseProxy& base, net::ConnPtr conn) {
  // The limiter ends up next to the wire and compression outermost, so messages are compressed
  // before encryption and limited by their final size. The connection passed in is consumed even
  // when null comes back, so a caller can only give up.
  const auto& t = base.baseCfg->Transport;
  if (base.limiter) conn = limit::NewLimitConn(std::move(conn), base.limiter);
  if (t.UseEncryption) {
    auto enc = net::EncryptStream(std::move(conn), base.clientCfg->Auth.Token);
    if (!enc.ok()) {
      base.xl->Errorf("create encryption stream error: %v", enc.error());
      return nullptr;
    }
    conn = std::move(enc).value();
  }
  if (t.UseCompression) conn = net::CompressStreamUnpooled(std::move(conn));
  return conn;
}

udp::ForwarderOptions ForwarderFor(const BaseProxy& base, const udp::Endpoint& local) {
  udp::ForwarderOptions o;
  o.local = local;
  o.buffer_size = PacketSize(*base.clientCfg);
  o.proxy_protocol_version = base.baseCfg->Transport.ProxyProtocolVersion;
  return o;
}

// Carries datagrams over one work connection at a time. A new connection closes the one before it,
// whose own InWorkConn call then finishes once its tasks have stopped.
class UDPProxy final : public Proxy {
 public:
  explicit UDPProxy(BaseProxy base) : base_(std::move(base)) {}

  Error Run() override {
    auto local = ResolveLocal(base_.baseCfg->LocalIP, base_.baseCfg->LocalPort);
    if (!local.ok()) return local.error();
    local_ = *local;
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // closed_ says that the current work_ has been ended already. InWorkConn clears it when it
    // installs a new one, so Close can take effect once per connection.
    if (closed_) return;
    closed_ = true;
    if (work_) work_->Close();
  }

  void SetInWorkConnCallback(InWorkConnCallback cb) override { base_.inWorkConnCallback = std::move(cb); }

  Awaitable<void> InWorkConn(net::ConnPtr conn, msg::StartWorkConn m) override {
    const auto& xl = base_.xl;
    xl->Infof("incoming a new work connection for udp tunnel [%s]", base_.baseCfg->Name);
    Close();  // one work connection at a time: the newest one carries the datagrams
    if (base_.inWorkConnCallback && !base_.inWorkConnCallback(*base_.baseCfg, *conn, m)) co_return;
    auto layered = LayerWorkConn(base_, std::move(conn));
    if (!layered) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Shared with the closure of each task below, so the stream and queues live until the last of
    // them ends, even after work_ is replaced.
    auto w = std::make_shared<UDPWork>(ex, base_.ctx, std::move(layered));
    {
      std::lock_guard lock(mu_);
      work_ = w;
      closed_ = false;
    }
    w->tasks.Spawn("udp sender", [this, w](ContextPtr) { return Sender(w); });
    w->tasks.Spawn("udp reader", [this, w](ContextPtr) { return Reader(w); });
    w->tasks.Spawn("udp heartbeat", [this, w](ContextPtr) { return Heartbeat(w); });
    udp::Forwarder(w->tasks, ForwarderFor(base_, local_), w->read, w->send);
    // The work connection's task lasts while its tasks do (Join is never cut short).
    co_await asio::this_coro::throw_if_cancelled(false);
    // Sender, Reader and Heartbeat use this directly, so returning before they end would let the
    // wrapper, and the proxy with it, be destroyed beneath them.
    co_await w->tasks.Wait();
  }

 private:
  // Sole writer to the stream: packets and Pings pass through one queue, so two messages cannot
  // interleave on the wire. An empty result from Receive means the queue was closed.
  Awaitable<void> Sender(std::shared_ptr<UDPWork> w) {
    const auto& xl = base_.xl;
    for (;;) {
      auto next = co_await w->send->Receive();
      if (!next) break;
      if (std::holds_alternative<msg::Ping>(*next)) {
        xl->Tracef("send ping message to udp workConn");
      } else if (log::Enabled(log::Level::Trace)) {
        xl->Tracef("send udp package to workConn: %s", BodyText(*next));
      }
      auto write = msg::WriteMsg(*w->conn, *next);
      if (Error err = co_await std::move(write)) {
        xl->Errorf("udp work write error: %v", err);
        break;
      }
    }
    xl->Infof("writer goroutine for udp work connection closed");
  }

  Awaitable<void> Reader(std::shared_ptr<UDPWork> w) {
    const auto& xl = base_.xl;
    for (;;) {
      auto read = udp::ReadTunnelMsg(*w->conn);
      auto m = co_await std::move(read);
      // A read error ends the loop for good, whereas a message that is undecodable or not a
      // UDPPacket is merely skipped.
      if (!m.ok()) {
        xl->Warnf("read from workConn for udp error: %v", m.error());
        co_return;
      }
      // A packet that could not be decoded costs that datagram only.
      if (!m->has_value() || !std::holds_alternative<msg::UDPPacket>(**m)) continue;
      // The body is turned into text for a datagram only when it will be logged.
      if (log::Enabled(log::Level::Trace)) xl->Tracef("get udp package from workConn: %s", BodyText(**m));
      auto put = w->read->Send(std::get<msg::UDPPacket>(std::move(**m)));
      if (Error err = co_await std::move(put)) {
        xl->Infof("reader goroutine for udp work connection closed: %v", err);
        co_return;
      }
    }
  }

  Awaitable<void> Heartbeat(std::shared_ptr<UDPWork> w) {
    for (;;) {
      auto sleep = Sleep(w->ctx, kUDPHeartbeatInterval);
      Error err;
      if (co_await std::move(sleep)) {
        auto put = w->send->Send(msg::Message{msg::Ping{}});
        err = co_await std::move(put);
      } else {
        // An interrupted sleep is given the same error as a closed queue, so both leave through
        // one exit.
        err = ChannelClosedError();
      }
      if (err) {
        base_.xl->Tracef("heartbeat goroutine for udp work connection closed");
        co_return;
      }
    }
  }

  BaseProxy base_;
  // Set by Run. The wrapper admits work connections only in the running phase, which follows a
  // successful Run.
  udp::Endpoint local_;
  std::mutex mu_;  // work_, closed_
  std::shared_ptr<UDPWork> work_;
  bool closed_ = false;
};


// Reached through SUDP visitors: any number of work connections at once, each with
// its own queues; closing the proxy ends them all.
class SUDPProxy final : public Proxy {
 public:
  explicit SUDPProxy(BaseProxy base) : base_(std::move(base)), closeCtx_(WithCancel(base_.ctx)) {}

  Error Run() override {
    auto local = ResolveLocal(base_.baseCfg->LocalIP, base_.baseCfg->LocalPort);
    if (!local.ok()) return local.error();
    local_ = *local;
    return {};
  }

  // Only raises the signal. Each connection's Heartbeat sleeps on a context derived from it,
  // wakes, and calls w->Close(), which closes the stream and so frees a Reader waiting for data.
  // The signal is never reset.
  void Close() override { closeCtx_->Cancel(); }

  void SetInWorkConnCallback(InWorkConnCallback cb) override { base_.inWorkConnCallback = std::move(cb); }

  Awaitable<void> InWorkConn(net::ConnPtr conn, msg::StartWorkConn m) override {
    const auto& xl = base_.xl;
    xl->Infof("incoming a new work connection for sudp tunnel [%s]", base_.baseCfg->Name);
    if (base_.inWorkConnCallback && !base_.inWorkConnCallback(*base_.baseCfg, *conn, m)) co_return;
    auto layered = LayerWorkConn(base_, std::move(conn));
    if (!layered) co_return;
    auto ex = co_await asio::this_coro::executor;
    // The connection's context ends with the proxy's close signal, so every task sees it.
    auto w = std::make_shared<UDPWork>(ex, closeCtx_, std::move(layered));
    w->tasks.Spawn("sudp sender", [this, w](ContextPtr) { return Sender(w); });
    w->tasks.Spawn("sudp reader", [this, w](ContextPtr) { return Reader(w); });
    w->tasks.Spawn("sudp heartbeat", [this, w](ContextPtr) { return Heartbeat(w); });
    udp::Forwarder(w->tasks, ForwarderFor(base_, local_), w->read, w->send);
    // By default asio throws from co_await in a cancelled coroutine. That is turned off so that a
    // cancelled call still waits for the tasks that use this proxy.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await w->tasks.Wait();
  }

 private:
  Awaitable<void> Sender(std::shared_ptr<UDPWork> w) {
    const auto& xl = base_.xl;
    // Ends the whole connection however Sender leaves, by return or exception, so Reader and
    // Heartbeat do not go on without a writer. Being declared last, it is destroyed while w and xl
    // are still valid.
    struct Exit {
      UDPWork& w;
      const xlog::LoggerPtr& xl;
      ~Exit() {
        w.Close();
        xl->Infof("writer goroutine for sudp work connection closed");
      }
    } on_exit{*w, xl};
    for (;;) {
      auto next = co_await w->send->Receive();
      if (!next) co_return;
      if (std::holds_alternative<msg::Ping>(*next)) {
        xl->Tracef("ryxc send ping message to ryxc visitor");
      } else {
        xl->Tracef("ryxc send udp packet over tunnel [%s]", base_.baseCfg->Name);
      }
      auto write = msg::WriteMsg(*w->conn, *next);
      if (Error err = co_await std::move(write)) {
        xl->Errorf("sudp work write error: %v", err);
        co_return;
      }
    }
  }

  Awaitable<void> Reader(std::shared_ptr<UDPWork> w) {
    const auto& xl = base_.xl;
    while (!closeCtx_->Done()) {
      auto read = udp::ReadTunnelMsg(*w->conn);
      auto m = co_await std::move(read);
      // Tested again after the read, because closing the proxy makes a pending read fail; without
      // this a normal shutdown would be logged as a read error.
      if (closeCtx_->Done()) break;
      if (!m.ok()) {
        xl->Warnf("read from workConn for sudp error: %v", m.error());
        w->Close();
        co_return;
      }
      if (!m->has_value() || !std::holds_alternative<msg::UDPPacket>(**m)) continue;
      auto put = w->read->Send(std::get<msg::UDPPacket>(std::move(**m)));
      if (Error perr = co_await std::move(put)) {
        xl->Warnf("reader goroutine for sudp work connection closed: %v", perr);
        w->Close();
        co_return;
      }
    }
    xl->Tracef("ryxc sudp proxy is closed");
    w->Close();
  }

  Awaitable<void> Heartbeat(std::shared_ptr<UDPWork> w) {
    for (;;) {
      auto sleep = Sleep(w->ctx, kUDPHeartbeatInterval);
      const bool slept = co_await std::move(sleep);
      // Reached when this connection has ended as well as when the proxy closes; only the second
      // case is logged here.
      if (!slept || closeCtx_->Done()) {
        if (closeCtx_->Done()) base_.xl->Tracef("ryxc sudp proxy is closed");
        w->Close();
        co_return;
      }
      auto put = w->send->Send(msg::Message{msg::Ping{}});
      if (Error err = co_await std::move(put)) {
        base_.xl->Warnf("heartbeat goroutine for sudp work connection closed");
        w->Close();
        co_return;
      }
    }
  }

  BaseProxy base_;
  ContextPtr closeCtx_;  // cancelled by Close: the proxy-wide close signal
  udp::Endpoint local_;
};

}  // namespace

void RegisterUDPProxies() {
  RegisterProxyFactory(typeid(config::v1::UDPProxyConfig),
                       [](BaseProxy base) -> std::unique_ptr<Proxy> { return std::make_unique<UDPProxy>(std::move(base)); });
  RegisterProxyFactory(typeid(config::v1::SUDPProxyConfig),
                       [](BaseProxy base) -> std::unique_ptr<Proxy> { return std::make_unique<SUDPProxy>(std::move(base)); });
}

}  // namespace brindlow::proxy
