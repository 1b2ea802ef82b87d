/*
 * Carries datagrams between a local UDP socket and the server over one server connection at a
 * time. The forwarder started in Run puts user datagrams into send_ and takes replies from read_.
 * Dispatcher waits on send_, opens a connection for the first datagram and stays in Worker until
 * that connection ends, while Writer drains send_ and Reader fills read_. Close ends the tasks by
 * cancelling the context and closing the channels.
 */
#include "client/visitor/sudp_visitor.h"

#include <boost/asio/ip/udp.hpp>

#include "base/select.h"
#include "client/udp/forwarder.h"
#include "client/udp/tunnel_reader.h"
#include "client/visitor/stcp_visitor.h"
#include "msg/io.h"
#include "msg/msg_json.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"

namespace brindlow::visitor {

namespace {

using udp::MessageChannel;
using udp::PacketChannel;

// Zero or a negative setting gives 1500 bytes, and large ones are capped: 100000 becomes 65536,
// while 9000 stays 9000.
std::size_t PacketSize(const config::v1::ClientCommonConfig& c) {
  constexpr std::int64_t kMax = 64 * 1024;
  if (c.UDPPacketSize <= 0) return 1500;
  return static_cast<std::size_t>(std::min(c.UDPPacketSize, kMax));
}

class SUDPVisitor final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;

  Error Run() override {
    const auto& c = base();
    ErrorCode ec;
    auto addr = asio::ip::make_address(c.BindAddr, ec);
    // Port 0 passes and lets the system choose a free port, which is why the log line below prints
    // the socket's own endpoint.
    if (ec || c.BindPort < 0 || c.BindPort > 65535) {
      return Error::New("sudp ResolveUDPAddr error: " +
                        (ec ? "address " + c.BindAddr + ": " + ec.message() : "invalid port " + std::to_string(c.BindPort)));
    }
    const udp::Endpoint at(addr, static_cast<unsigned short>(c.BindPort));
    auto sock = std::make_shared<asio::ip::udp::socket>(env_.ex);
    sock->open(at.protocol(), ec);
    if (!ec) sock->bind(at, ec);
    if (ec) return Error::New("listen udp port " + udp::EndpointText(at) + " error: " + ec.message());
    sock_ = sock;
    send_ = std::make_shared<MessageChannel>(udp::kQueueSize);
    read_ = std::make_shared<PacketChannel>(udp::kQueueSize);
    xl_->Infof("sudp start to work, listen on %s", udp::EndpointText(sock->local_endpoint()));
    tasks_.Spawn("sudp visitor dispatcher", [this](ContextPtr) { return Dispatcher(); });
    tasks_.Spawn("sudp visitor local", [this](ContextPtr) {
      return udp::ForwardUserConn(tasks_, sock_, read_, send_, PacketSize(*env_.clientCfg));
    });
    return {};
  }

  // The base's Close locks mu_ itself and std::mutex isn't recursive, so the lock here must come
  // after that call. The pointers are still null if Run wasn't called or failed.
  void Close() override {
    BaseVisitor::Close();  // the close signal: the visitor's context ends
    std::lock_guard lock(mu_);
    if (sock_) {
      ErrorCode ec;
      sock_->close(ec);
    }
    if (read_) read_->Close();
    if (send_) send_->Close();
  }

 private:
  // There is no delay between tries: with the server unreachable, three queued datagrams cause
  // three connection attempts, and all three are dropped.
  Awaitable<void> Dispatcher() {
    for (;;) {
      auto next = co_await send_->Receive();
      if (!next || ctx_->Done()) break;
      auto open = OpenConn();
      auto conn = co_await std::move(open);
      if (!conn.ok()) {
        xl_->Warnf("newVisitorConn to ryxs error: %v, try to reconnect", conn.error());
        continue;  // the datagram that asked for the connection is dropped
      }
      auto work = Worker(std::shared_ptr<net::Conn>(std::move(conn).value()), std::move(*next));
      co_await std::move(work);
      if (ctx_->Done()) break;
    }
    xl_->Infof("ryxc sudp visitor proxy is closed");
  }

  Awaitable<Result<net::ConnPtr>> OpenConn() {
    const auto& c = base();
    auto connect = env_.helper->ConnectServer();
    auto server_r = co_await std::move(connect);
    if (!server_r.ok()) co_return Error::Wrap("ryxc connect ryxs error", server_r.error());
    net::ConnPtr server = std::move(server_r).value();
    auto hs = VisitorHandshake(*server, NewVisitorConnMsg(), kVisitorRespTimeout);
    auto failed = co_await std::move(hs);
    if (failed) {
      server->Close();
      switch (failed->step) {
        case VisitorHandshakeError::kSend:
          co_return Error::Wrap("ryxc send newVisitorConnMsg to ryxs error", failed->err);
        case VisitorHandshakeError::kRead:
          co_return Error::Wrap("ryxc read newVisitorConnRespMsg error", failed->err);
        case VisitorHandshakeError::kRefused:
          co_return Error::New("start new visitor connection error: " + failed->err.text());
      }
    }
    if (c.Transport.UseEncryption) {
      auto enc = net::EncryptStream(std::move(server), c.SecretKey);
      if (!enc.ok()) {
        xl_->Errorf("create encryption stream error: %v", enc.error());
        co_return enc.error();
      }
      server = std::move(enc).value();
    }
    // Compression wraps encryption, so outgoing data is compressed first; ciphertext would hardly
    // shrink.
    if (c.Transport.UseCompression) server = net::CompressStreamUnpooled(std::move(server));
    co_return server;
  }

  // Carries datagrams both ways over one server connection until it ends.
  Awaitable<void> Worker(std::shared_ptr<net::Conn> conn, msg::Message first) {
    xl_->Debugf("starting sudp proxy worker");
    auto stop = WithCancel(ctx_);
    auto reader = tasks_.Spawn("sudp visitor reader", [this, conn, stop](ContextPtr) { return Reader(conn, stop); });
    auto write = Writer(conn, stop, std::move(first));
    co_await std::move(write);
    // By default Asio throws from the next co_await of a cancelled coroutine. Turning that off
    // lets Worker still wait for Reader, so that two workers don't overlap.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await reader.Join();
    xl_->Infof("sudp worker is closed");
  }

  Awaitable<void> Reader(std::shared_ptr<net::Conn> conn, ContextPtr stop) {
    // Runs on each way out, exceptions included. Closing the connection fails a write in progress,
    // and cancelling stop wakes a Writer that is waiting for a datagram.
    struct Exit {
      net::Conn& conn;
      Context& stop;
      ~Exit() {
        conn.Close();
        stop.Cancel();
      }
    } on_exit{*conn, *stop};
    for (;;) {
      // Set anew before each read, so the 60 s count from the last message and a ping keeps the
      // connection alive.
      conn->SetReadDeadline(std::chrono::steady_clock::now() + kSUDPReadTimeout);
      auto read = udp::ReadTunnelMsg(*conn);
      auto r = co_await std::move(read);
      if (!r.ok()) {
        xl_->Warnf("read from workconn for user udp conn error: %v", r.error());
        co_return;
      }
      conn->SetReadDeadline({});
      if (!r->has_value()) continue;  // a packet that could not be decoded: that datagram only
      const msg::Message& m = **r;
      if (std::holds_alternative<msg::Ping>(m)) {
        xl_->Debugf("ryxc visitor get ping message from ryxc");
        continue;
      }
      auto* p = std::get_if<msg::UDPPacket>(&**r);
      if (p == nullptr) continue;
      // Marshalled before the move below takes the packet's contents out of m, and only if the
      // trace line will be printed.
      const std::string text = log::Enabled(log::Level::Trace) ? msg::MarshalBody(m) : std::string();
      auto put = read_->Send(std::move(*p));
      if (Error err = co_await std::move(put)) {
        xl_->Infof("reader goroutine for udp work connection closed");
        co_return;
      }
      xl_->Tracef("ryxc visitor get udp packet from workConn: %s", text);
    }
  }

  Awaitable<void> Writer(std::shared_ptr<net::Conn> conn, ContextPtr stop, msg::Message first) {
    // Closing the connection ends Reader's pending read; without it Worker would wait in Join
    // until the read deadline.
    struct Exit {
      net::Conn& conn;
      ~Exit() { conn.Close(); }
    } on_exit{*conn};
    auto write_first = msg::WriteMsg(*conn, first);
    if (Error err = co_await std::move(write_first)) {
      xl_->Warnf("sender goroutine for udp work connection closed: %v", err);
      co_return;
    }
    if (log::Enabled(log::Level::Trace)) xl_->Tracef("send udp package to workConn: %s", msg::MarshalBody(first));
    for (;;) {
      // Index 0 is stop, index 1 a datagram. Waiting on send_ alone would leave Writer asleep
      // after Reader had failed, until a user sent again.
      auto picked = co_await Select(stop->DoneCase(), send_->ReceiveCase());
      if (picked.index() == 0) co_return;
      auto next = std::move(std::get<1>(picked));
      if (!next.ok()) {
        xl_->Infof("sender goroutine for udp work connection closed");
        co_return;
      }
      auto write = msg::WriteMsg(*conn, next.value());
      // The datagram whose write failed is lost; Dispatcher opens a new connection for the next
      // one in send_.
      if (Error err = co_await std::move(write)) {
        xl_->Warnf("sender goroutine for udp work connection closed: %v", err);
        co_return;
      }
      if (log::Enabled(log::Level::Trace)) xl_->Tracef("send udp package to workConn: %s", msg::MarshalBody(next.value()));
    }
  }

  std::shared_ptr<asio::ip::udp::socket> sock_;
  // User datagrams bound for the server. The queue outlives single connections, so what arrives
  // between two of them goes out on the next.
  std::shared_ptr<MessageChannel> send_;
  std::shared_ptr<PacketChannel> read_;
};

}  // namespace

std::shared_ptr<BaseVisitor> NewSUDPVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg) {
  return std::make_shared<SUDPVisitor>(std::move(env), std::move(cfg));
}

}  // namespace brindlow::visitor
