/*
 * Joins each incoming connection with a fresh connection to a Unix domain socket. The path is the
 * plugin's only state, so connections don't affect each other, and a socket that is absent at
 * startup matters only once a connection arrives.
 */
#include "client/plugin/unix_domain_socket.h"

#include <boost/asio/write.hpp>

#include "base/xlog.h"
#include "net/layer/join.h"
#include "net/unix.h"

namespace brindlow::plugin {

namespace {

class UnixDomainSocket final : public Plugin {
 public:
  explicit UnixDomainSocket(std::string path) : path_(std::move(path)) {}
  Error Close() override { return {}; }
  std::string Name() const override { return "unix_domain_socket"; }

  Awaitable<void> Handle(ContextPtr ctx, ConnectionInfo info) override {
    auto dialed = co_await net::DialUnix(path_);
    if (!dialed) {
      xlog::FromContextSafe(ctx)->Warnf("dial to uds %s error: %v", path_, dialed.error());
      // Closed here because no join follows that would end the client's side.
      info.Conn->Close();
      co_return;
    }
    net::ConnPtr local = std::move(dialed).value();
    // Written in full before the join starts, so no client data can get ahead of the header. The
    // buffer points into info, which the coroutine frame keeps alive during the write.
    if (!info.ProxyProtocolHeader.empty()) {
      auto [ec, n] = co_await asio::async_write(*local, asio::buffer(info.ProxyProtocolHeader), kUseTuple);
      (void)n;
      if (ec) {
        // A partly written header can't be taken back, so both sides are dropped.
        local->Close();
        info.Conn->Close();
        co_return;
      }
    }
    auto join = net::JoinStreams(*local, *info.Conn);
    co_await std::move(join);
  }

 private:
  std::string path_;
};

}  // namespace

Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(const PluginContext&,
                                                          const config::v1::ClientPluginOptions& options) {
  const auto* o = dynamic_cast<const config::v1::UnixDomainSocketPluginOptions*>(&options);
  if (o == nullptr) return Error::New("unix_domain_socket: wrong options");
  return std::shared_ptr<Plugin>(std::make_shared<UnixDomainSocket>(o->UnixPath));
}

}  // namespace brindlow::plugin
