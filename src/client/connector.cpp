/*
 * Reaches the server in one of three ways chosen by the configuration: streams of a QUIC
 * connection, streams of a multiplexer session over one dialled connection, or a separate dial per
 * request. Open leaves the shared transport in quic_conn_ or mux_session_, and Connect decides by
 * which of them is set, dialling anew when neither is.
 */
#include "client/connector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "base/xlog.h"
#include "client/quic_transport.h"
#include "client/transport_stack.h"
#include "client/yamux_mux.h"
#include "net/dial.h"

namespace brindlow::client {

namespace {

// Takes the session by value, so the coroutine itself keeps it alive until OpenStream ends, even
// after the caller has stopped waiting.
Awaitable<Result<net::ConnPtr>> OpenStreamOf(std::shared_ptr<MuxSession> session) {
  co_return co_await session->OpenStream();
}

class defaultConnectorImpl final : public Connector {
 public:
  defaultConnectorImpl(ContextPtr ctx, config::v1::ClientCommonConfig cfg, MuxSessionFactory mux)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), mux_factory_(mux ? std::move(mux) : YamuxSessionFactory()) {}

  ~defaultConnectorImpl() override { Close(); }

  Awaitable<Error> Open() override {
    // QUIC is tested first, so the TCPMux setting has no effect on this transport.
    if (EqualFold(cfg_.Transport.Protocol, "quic")) {
      auto conn = co_await DialQuicServer(ctx_, cfg_);
      if (!conn) co_return conn.error();
      quic_conn_ = std::move(conn).value();
      co_return Error{};
    }
    // An unset TCPMux counts as off. Open then succeeds without touching the network, and a server
    // that cannot be reached shows up as an error of Connect.
    if (!cfg_.Transport.TCPMux.value_or(false)) co_return Error{};
    // The dial and the first stream, which a login asks for next, share one time
    // limit: the whole set-up of the connection is bounded by dialServerTimeout.
    first_stream_by_ = std::chrono::steady_clock::now() + DialLimit();
    auto conn = co_await realConnect();
    if (!conn) co_return conn.error();
    auto session = mux_factory_(ctx_, std::move(conn).value(), cfg_);
    if (!session) co_return session.error();
    mux_session_ = std::move(session).value();
    co_return Error{};
  }

  Awaitable<Result<net::ConnPtr>> Connect() override {
    // Waits for as long as the server's stream limit requires.
    if (quic_conn_) co_return co_await quic_conn_->OpenStream();
    if (!mux_session_) co_return co_await realConnect();
    // Taking the deadline out of the member limits the first Connect alone; later ones wait for a
    // stream without a limit.
    const auto by = std::exchange(first_stream_by_, std::nullopt);
    if (!by || DialLimit().count() <= 0) co_return co_await mux_session_->OpenStream();
    // With a limit of 10 s and a dial that took 4 s, about 6000 ms are left. A deadline already
    // passed becomes 0 rather than a negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now());
    auto opened = co_await with_timeout(OpenStreamOf(mux_session_), std::max(left, std::chrono::milliseconds(0)));
    // Only a timeout without a cause is reworded as this limit running out; other errors are
    // returned as they came.
    if (!opened && opened.error().Is(errkind::kTimeout) && !opened.error().cause())
      co_return Error::Wrap(fmt::format("dial {}: the first stream did not open within {}s", ServerAddress(cfg_),
                                        cfg_.Transport.DialServerTimeout),
                            opened.error());
    co_return opened;
  }

  Error Close() override {
    // The exchange lets exactly one caller do the closing, so an explicit Close followed by the
    // destructor's is harmless.
    if (closed_.exchange(true)) return {};
    if (mux_session_) mux_session_->Close();
    if (quic_conn_) quic_conn_->Close(0, "");
    return {};
  }

 private:
  Awaitable<Result<net::ConnPtr>> realConnect() {
    auto settings = BuildDialSettings(ctx_, cfg_);
    if (!settings) co_return settings.error();
    co_return co_await net::Dial(ctx_, ServerAddress(cfg_), *settings);
  }

  std::chrono::milliseconds DialLimit() const { return std::chrono::seconds(cfg_.Transport.DialServerTimeout); }

  ContextPtr ctx_;
  const config::v1::ClientCommonConfig cfg_;
  // Set by Open for the first Connect (the control connection of a login).
  std::optional<std::chrono::steady_clock::time_point> first_stream_by_;
  MuxSessionFactory mux_factory_;
  // Shared with an OpenStream that lost against the time limit and ends on its own.
  std::shared_ptr<MuxSession> mux_session_;
  std::shared_ptr<net::quic::Connection> quic_conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Connector> NewConnector(ContextPtr ctx, config::v1::ClientCommonConfig cfg, MuxSessionFactory mux) {
  return std::make_unique<defaultConnectorImpl>(std::move(ctx), std::move(cfg), std::move(mux));
}

}  // namespace brindlow::client
