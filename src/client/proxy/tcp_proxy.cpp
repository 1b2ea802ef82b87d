/*
 * Serves a work connection by wrapping it in the configured layers and then either giving it to
 * the plugin or copying bytes between it and a newly dialled local service. Run prepares the
 * plugin beforehand, and InWorkConn passes a copy of the shared state to HandleTCPWorkConnection.
 * That copy keeps the configuration, limiter and plugin object alive until the connection ends,
 * even if Close drops the proxy's own plugin pointer meanwhile.
 */
#include "client/proxy/tcp_proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/layer/join.h"
#include "net/layer/limit_conn.h"
#include "net/proxy/proxy_protocol.h"
#include "net/tcp.h"

namespace brindlow::proxy {

namespace {

// An IPv6 host contains colons, so it is bracketed to keep the port apart: "::1" and 80 give
// "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A TCP address from IP text and a port; none when the text is not an IP address.
std::optional<net::Addr> TcpAddr(const std::string& ip, int port) {
  ErrorCode ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  return net::Addr{"tcp", JoinHostPort(a.to_string(), port)};
}

class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(BaseProxy base) : base_(std::move(base)) {}

  void Close() override {
    // Clearing the pointer first makes a second Close do nothing.
    if (auto p = std::exchange(base_.proxyPlugin, nullptr)) p->Close();
  }
  Error Run() override {
    const auto& plugin_cfg = base_.baseCfg->Plugin;
    // Without a plugin there is nothing to prepare; the handler dials the local service for each
    // work connection.
    if (plugin_cfg.Type.empty()) return {};
    Close();  // a proxy registered again starts with a fresh plugin
    if (!plugin_cfg.ClientPluginOptions) return Error::New("plugin [" + plugin_cfg.Type + "] has no options");
    auto made = plugin::Create(plugin_cfg.Type, base_.baseCfg->Name, base_.vnetController,
                               *plugin_cfg.ClientPluginOptions);
    if (!made) return made.error();
    base_.proxyPlugin = std::move(made).value();
    return {};
  }
  Awaitable<void> InWorkConn(net::ConnPtr conn, msg::StartWorkConn m) override {
    if (base_.inWorkConnCallback && !base_.inWorkConnCallback(*base_.baseCfg, *conn, m)) co_return;
    // A named awaitable: GCC 12 destroys temporaries inside a co_await operand twice.
    auto handle = HandleTCPWorkConnection(base_, std::move(conn), std::move(m), base_.clientCfg->Auth.Token);
    co_await std::move(handle);
  }
  void SetInWorkConnCallback(InWorkConnCallback cb) override { base_.inWorkConnCallback = std::move(cb); }

 private:
  BaseProxy base_;
};

}  // namespace

void RegisterTCPFamilyProxies() {
  // One creator serves all five types; the configuration type is only the registry key.
  auto create = [](BaseProxy base) -> std::unique_ptr<Proxy> { return std::make_unique<GeneralTCPProxy>(std::move(base)); };
  RegisterProxyFactory(typeid(config::v1::TCPProxyConfig), create);
  RegisterProxyFactory(typeid(config::v1::HTTPProxyConfig), create);
  RegisterProxyFactory(typeid(config::v1::HTTPSProxyConfig), create);
  RegisterProxyFactory(typeid(config::v1::STCPProxyConfig), create);
  RegisterProxyFactory(typeid(config::v1::TCPMuxProxyConfig), create);
}

Awaitable<void> HandleTCPWorkConnection(BaseProxy base, net::ConnPtr work_conn, msg::StartWorkConn m,
                                        std::string encryption_key) {
  const auto& cfg = *base.baseCfg;
  const auto& xl = base.xl;
  // Taken before the move below. From then on stream owns this connection, directly or through its
  // layers, so the pointer is good only while stream lives.
  const net::Conn* raw_work_conn = work_conn.get();
  net::ConnPtr stream = std::move(work_conn);
  // The limiter sits next to the wire, encryption around it and compression outermost. Outgoing
  // data is thus compressed, then encrypted, and the limiter counts the bytes that really cross
  // the tunnel; encrypting first would leave the compressor almost nothing to shrink.
  if (base.limiter) stream = limit::NewLimitConn(std::move(stream), base.limiter);
  xl->Tracef("handle tcp work connection, useEncryption: %t, useCompression: %t", cfg.Transport.UseEncryption,
             cfg.Transport.UseCompression);
  if (cfg.Transport.UseEncryption) {
    auto enc = net::EncryptStream(std::move(stream), encryption_key);
    if (!enc.ok()) {
      // The stream was handed over and is closed by the failed layer's owner.
      xl->Errorf("create encryption stream error: %v", enc.error());
      co_return;
    }
    stream = std::move(enc).value();
  }
  // Stays empty without compression, hence the test before each call. It runs only once the stream
  // is no longer in use.
  std::function<void()> recycle;
  if (cfg.Transport.UseCompression) std::tie(stream, recycle) = net::CompressStream(std::move(stream));

  std::optional<net::Addr> src, dst;
  // Without a source address and port, src and dst stay empty. Text that is not an IP address also
  // leaves its side empty, and either gap suppresses the header below.
  if (!m.SrcAddr.empty() && m.SrcPort != 0) {
    if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
    src = TcpAddr(m.SrcAddr, m.SrcPort);
    dst = TcpAddr(m.DstAddr, m.DstPort);
  }
  std::string header;
  if (!cfg.Transport.ProxyProtocolVersion.empty() && src && dst) {
    // Any non-empty version other than "v1" selects v2. If building fails, header stays empty and
    // the connection goes on without one.
    auto h = net::BuildProxyProtocolHeader(*src, *dst, cfg.Transport.ProxyProtocolVersion == "v1" ? "v1" : "v2");
    if (h.ok()) header = std::move(h).value();
  }

  if (base.proxyPlugin) {
    // The plugin owns both streams from here; the compressor's state goes with them.
    auto plugin = base.proxyPlugin;
    xl->Debugf("handle by plugin: %s", plugin->Name());
    plugin::ConnectionInfo info{std::move(stream), raw_work_conn, std::move(header), src, dst};
    auto handled = plugin->Handle(base.ctx, std::move(info));
    co_await std::move(handled);
    xl->Debugf("handle by plugin finished");
    co_return;
  }

  net::DialOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto dial = net::DialTcp(cfg.LocalIP, static_cast<std::uint16_t>(cfg.LocalPort), opts);
  auto local = co_await std::move(dial);
  if (!local.ok()) {
    stream->Close();
    if (recycle) recycle();
    xl->Errorf("connect to local service [%s:%d] error: %v", cfg.LocalIP, cfg.LocalPort, local.error());
    co_return;
  }
  net::ConnPtr local_conn = std::move(local).value();
  xl->Debugf("joined local service connection for tunnel [%s]", cfg.Name);
  // The header has to be the first bytes the local service reads, so it is written in full before
  // the join starts copying.
  if (!header.empty()) {
    auto [ec, n] = co_await asio::async_write(*local_conn, asio::buffer(header), kUseTuple);
    if (ec) {
      stream->Close();
      local_conn->Close();
      if (recycle) recycle();
      xl->Errorf("write proxy protocol header to local conn error: %v", Error::FromCode(ec));
      co_return;
    }
  }
  auto join = net::JoinStreams(*local_conn, *stream);
  auto joined = co_await std::move(join);
  xl->Debugf("join connections closed");
  if (!joined.errors.empty()) {
    std::string list = "[";
    // Puts a space before every entry but the first: errors "a" and "b" become "[a b]".
    for (std::size_t i = 0; i < joined.errors.size(); ++i) list += (i ? " " : "") + joined.errors[i].text();
    xl->Tracef("join connections errors: %v", list + "]");
  }
  if (recycle) recycle();
}

}  // namespace brindlow::proxy
