/*
 * Carries local user connections to the server through an STCP visitor. Connections come from an
 * optional TCP listener or from the internal listener, and both accept loops pass them to Serve,
 * which gives each its own task. That task dials the server, runs VisitorHandshake, adds the
 * configured encryption and compression, and then joins the two streams until the transfer ends.
 */
#include "client/visitor/stcp_visitor.h"

#include "msg/io.h"
#include "net/host_port.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/join.h"

namespace brindlow::visitor {

Awaitable<std::optional<VisitorHandshakeError>> VisitorHandshake(net::Conn& server, msg::NewVisitorConn m,
                                                                 Duration timeout) {
  const msg::Message out{std::move(m)};
  auto write = msg::WriteMsg(server, out);
  if (Error err = co_await std::move(write)) co_return VisitorHandshakeError{VisitorHandshakeError::kSend, err};
  // The timeout covers the wait for the answer only, not the send before it.
  server.SetReadDeadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  msg::NewVisitorConnResp resp;
  auto read = msg::ReadMsgInto(server, resp);
  Error err = co_await std::move(read);
  // Cleared before the result is examined, because the same connection goes on to carry user data
  // and a leftover deadline would cut that off.
  server.SetReadDeadline({});
  if (err) co_return VisitorHandshakeError{VisitorHandshakeError::kRead, err};
  // The answer arrived, but a non-empty error text in it means that the server declined; the
  // separate step lets the caller log this apart from a failed read.
  if (!resp.Error.empty()) co_return VisitorHandshakeError{VisitorHandshakeError::kRefused, Error::New(resp.Error)};
  co_return std::nullopt;
}

namespace {

class STCPVisitor final : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;

  Error Run() override {
    const auto& c = base();
    // With a BindPort of 0 or below no local port is opened, and connections come through the
    // internal listener alone.
    if (c.BindPort > 0) {
      auto l = net::TcpListener::Listen(env_.ex, c.BindAddr, static_cast<std::uint16_t>(c.BindPort));
      // Returns before a task is spawned or the plugin is started, so a port already in use leaves
      // nothing running.
      if (!l.ok()) return l.error();
      l_.emplace(std::move(l).value());
      tasks_.Spawn("stcp visitor accept", [this](ContextPtr) { return AcceptLoop(); });
    }
    tasks_.Spawn("stcp visitor internal accept", [this](ContextPtr) { return InternalAcceptLoop(); });
    // Started last, when the task that accepts what the plugin feeds in has already been spawned.
    if (plugin_) plugin_->Start();
    return {};
  }

 private:
  Awaitable<void> AcceptLoop() {
    for (;;) {
      auto conn = co_await l_->Accept();
      if (!conn.ok()) {
        xl_->Warnf("stcp local listener closed");
        co_return;
      }
      Serve(std::move(conn).value());
    }
  }

  Awaitable<void> InternalAcceptLoop() {
    for (;;) {
      auto conn = co_await internalLn_.Accept();
      if (!conn.ok()) {
        xl_->Warnf("stcp internal listener closed");
        co_return;
      }
      Serve(std::move(conn).value());
    }
  }

  void Serve(net::ConnPtr user) {
    // The closure shares a holder, and the connection is moved out of it when the task runs, so
    // the closure can deliver the connection only once.
    auto held = std::make_shared<net::ConnPtr>(std::move(user));
    tasks_.Spawn("stcp visitor conn", [this, held](ContextPtr) -> Awaitable<void> {
      auto handle = handleConn(std::move(*held));
      co_await std::move(handle);
    });
  }

  Awaitable<void> handleConn(net::ConnPtr user) {
    xl_->Debugf("get a new stcp user connection");
    auto connect = env_.helper->ConnectServer();
    auto server_r = co_await std::move(connect);
    if (!server_r.ok()) {
      // Without a server connection the user's side is closed straight away, so the local client
      // is not left waiting.
      user->Close();
      co_return;
    }
    net::ConnPtr server = std::move(server_r).value();
    const auto& c = base();
    auto hs = VisitorHandshake(*server, NewVisitorConnMsg(), kVisitorRespTimeout);
    auto failed = co_await std::move(hs);
    if (failed) {
      switch (failed->step) {
        case VisitorHandshakeError::kSend:
          xl_->Warnf("send newVisitorConnMsg to server error: %v", failed->err);
          break;
        case VisitorHandshakeError::kRead:
          xl_->Warnf("get newVisitorConnRespMsg error: %v", failed->err);
          break;
        case VisitorHandshakeError::kRefused:
          xl_->Warnf("start new visitor connection error: %s", failed->err.text());
          break;
      }
      server->Close();
      user->Close();
      co_return;
    }
    net::ConnPtr stream = std::move(server);
    // Encryption wraps the server connection first and compression goes on top, so outgoing data
    // is compressed, then encrypted. The far end has to use the same order and the same settings
    // to read it.
    if (c.Transport.UseEncryption) {
      auto enc = net::EncryptStream(std::move(stream), c.SecretKey);
      if (!enc.ok()) {
        xl_->Errorf("create encryption stream error: %v", enc.error());
        user->Close();
        co_return;
      }
      stream = std::move(enc).value();
    }
    std::function<void()> recycle;
    if (c.Transport.UseCompression) std::tie(stream, recycle) = net::CompressStream(std::move(stream));
    // The codecs go back to their pool also when the visitor's close cuts the join short.
    struct Recycle {
      net::ConnPtr& stream;
      std::function<void()>& fn;
      ~Recycle() {
        // The stream is destroyed before the recycle function runs, so codecs are not handed back
        // while the stream could still use them. The function is empty when compression is off.
        stream.reset();
        if (fn) fn();
      }
    } recycle_at_end{stream, recycle};
    auto join = net::JoinStreams(*user, *stream);
    (void)co_await std::move(join);
    // The join has ended, so both sides are closed; neither is left open with no one forwarding
    // its data.
    stream->Close();
    user->Close();
  }
};

}  // namespace

// The local port is opened in Run, so a bind failure is reported there and not as a failed
// construction.
std::shared_ptr<BaseVisitor> NewSTCPVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg) {
  return std::make_shared<STCPVisitor>(std::move(env), std::move(cfg));
}

}  // namespace brindlow::visitor
