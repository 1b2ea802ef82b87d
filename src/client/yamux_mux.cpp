#include "client/yamux_mux.h"

#include "base/xlog.h"
#include "net/yamux/session.h"

namespace brindlow::client {

namespace {

class YamuxMuxSession final : public MuxSession {
 public:
  explicit YamuxMuxSession(std::unique_ptr<net::yamux::Session> session) : session_(std::move(session)) {}

  Awaitable<Result<net::ConnPtr>> OpenStream() override { co_return co_await session_->OpenStream(); }
  void Close() override { session_->Close(); }

 private:
  std::unique_ptr<net::yamux::Session> session_;
};

}  // namespace

MuxSessionFactory YamuxSessionFactory() {
  return [](const ContextPtr& ctx, net::ConnPtr conn,
            const config::v1::ClientCommonConfig& cfg) -> Result<std::unique_ptr<MuxSession>> {
    // With multiplexing the heartbeat is off by default, so the session's keep-alive
    // is what notices a dead server: a zero interval would silently switch it off.
    const auto interval = cfg.Transport.TCPMuxKeepaliveInterval;
    if (interval <= 0) {
      conn->Close();
      return Error::New("tcpMux: keep-alive interval must be positive, not " + std::to_string(interval));
    }
    auto session = net::yamux::Session::Client(
        std::move(conn), net::yamux::TunnelConfig(std::chrono::seconds(interval), xlog::FromContextSafe(ctx)));
    return std::unique_ptr<MuxSession>(std::make_unique<YamuxMuxSession>(std::move(session)));
  };
}

}  // namespace brindlow::client
