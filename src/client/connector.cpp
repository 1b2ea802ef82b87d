#include "client/connector.h"

#include <atomic>

#include "base/strings.h"
#include "base/xlog.h"
#include "client/transport_stack.h"
#include "client/yamux_mux.h"
#include "net/dial.h"

namespace brindlow::client {

namespace {

class defaultConnectorImpl final : public Connector {
 public:
  defaultConnectorImpl(ContextPtr ctx, config::v1::ClientCommonConfig cfg, MuxSessionFactory mux)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), mux_factory_(mux ? std::move(mux) : YamuxSessionFactory()) {}

  ~defaultConnectorImpl() override { Close(); }

  Awaitable<Error> Open() override {
    if (EqualFold(cfg_.Transport.Protocol, "quic"))
      co_return Error::New("protocol \"quic\" is not yet available in this client");
    if (!cfg_.Transport.TCPMux.value_or(false)) co_return Error{};
    auto conn = co_await realConnect();
    if (!conn) co_return conn.error();
    auto session = mux_factory_(ctx_, std::move(conn).value(), cfg_);
    if (!session) co_return session.error();
    mux_session_ = std::move(session).value();
    co_return Error{};
  }

  Awaitable<Result<net::ConnPtr>> Connect() override {
    if (mux_session_) co_return co_await mux_session_->OpenStream();
    co_return co_await realConnect();
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (mux_session_) mux_session_->Close();
    return {};
  }

 private:
  Awaitable<Result<net::ConnPtr>> realConnect() {
    auto settings = BuildDialSettings(ctx_, cfg_);
    if (!settings) co_return settings.error();
    co_return co_await net::Dial(ctx_, ServerAddress(cfg_), *settings);
  }

  ContextPtr ctx_;
  const config::v1::ClientCommonConfig cfg_;
  MuxSessionFactory mux_factory_;
  std::unique_ptr<MuxSession> mux_session_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Connector> NewConnector(ContextPtr ctx, config::v1::ClientCommonConfig cfg, MuxSessionFactory mux) {
  return std::make_unique<defaultConnectorImpl>(std::move(ctx), std::move(cfg), std::move(mux));
}

}  // namespace brindlow::client
