/*
 * Terminates TLS on each incoming connection and joins the decrypted stream with a new TCP
 * connection to a local address. The certificate is loaded once, when the plugin is built, and the
 * resulting context is shared by all connections. The local service is dialed only after a
 * successful handshake, so a failed one never reaches it.
 */
#include "client/plugin/tls2raw.h"

#include <chrono>

#include <boost/asio/ssl/context.hpp>

#include "base/xlog.h"
#include "net/layer/join.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/tls_config.h"
#include "net/wrap_conn.h"

namespace brindlow::plugin {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(60);

class TLS2Raw final : public Plugin {
 public:
  TLS2Raw(std::shared_ptr<asio::ssl::context> tls, std::string local_addr)
      : tls_(std::move(tls)), local_addr_(std::move(local_addr)) {}
  Error Close() override { return {}; }
  std::string Name() const override { return "tls2raw"; }

  Awaitable<void> Handle(ContextPtr ctx, ConnectionInfo info) override {
    auto xl = xlog::FromContextSafe(ctx);
    // The context outlives the connection: this plugin is held by the caller till the end.
    auto wrapped = net::WrapReadWriteCloserConn(std::move(info.Conn), info.UnderlyingConn);
    // A client that never finishes its handshake does not hold the connection for ever.
    net::Conn* inner = wrapped.get();
    inner->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
    auto tls = std::make_unique<net::TlsConn>(std::move(wrapped), *tls_);
    auto shaken = tls->ServerHandshake();
    auto err = co_await std::move(shaken);
    // Cleared before the result is examined, so a successful session goes on without the 60-second
    // limit.
    inner->SetDeadline(net::Deadline{});
    if (err) {
      xl->Warnf("tls handshake error: %v", err);
      tls->Close();
      co_return;
    }
    auto local = co_await DialLocal();
    if (!local) {
      xl->Warnf("dial to local addr error: %v", local.error());
      // Without a local peer there is nothing to join, so the client's TLS connection is closed
      // instead of being left waiting.
      tls->Close();
      co_return;
    }
    net::ConnPtr local_conn = std::move(local).value();
    auto join = net::JoinStreams(*tls, *local_conn);
    co_await std::move(join);
  }

 private:
  // The address is split anew for each connection, so a malformed one shows up as a dial warning
  // on every connection and not when the plugin is created.
  Awaitable<Result<net::ConnPtr>> DialLocal() {
    auto hp = net::SplitHostPort(local_addr_);
    if (!hp) co_return hp.error();
    co_return co_await net::DialTcp(hp.value().first, hp.value().second);
  }

  std::shared_ptr<asio::ssl::context> tls_;
  std::string local_addr_;
};

}  // namespace

Result<std::shared_ptr<Plugin>> NewTLS2RawPlugin(const PluginContext&, const config::v1::ClientPluginOptions& options) {
  const auto* o = dynamic_cast<const config::v1::TLS2RawPluginOptions*>(&options);
  if (o == nullptr) return Error::New("tls2raw: wrong options");
  auto tls = net::NewServerTLSConfig(o->CrtPath, o->KeyPath, "");
  // An unusable certificate or key stops the plugin from being created.
  if (!tls) return Error::Wrap("gen TLS config error", tls.error());
  return std::shared_ptr<Plugin>(std::make_shared<TLS2Raw>(std::move(tls).value(), o->LocalAddr));
}

}  // namespace brindlow::plugin
