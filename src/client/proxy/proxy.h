// What every proxy kind implements, the part they share, and the registry that picks
// the kind for a configuration type.
#pragma once

#include <functional>
#include <memory>
#include <typeindex>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/xlog.h"
#include "config/v1/common.h"
#include "config/v1/proxy.h"
#include "msg/msg.h"
#include "net/conn.h"
#include "net/layer/token_bucket.h"
#include "client/plugin/plugin.h"
#include "client/proxy/event.h"

namespace brindlow::proxy {

// Optional hook offered each work connection first; false keeps it from the proxy kind.
using InWorkConnCallback =
    std::function<bool(const config::v1::ProxyBaseConfig&, net::Conn&, const msg::StartWorkConn&)>;

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Releases the kind's resources (plugin, UDP channels, ...).
  virtual void Close() = 0;
  // Takes over one work connection whose StartWorkConn has been read.
  virtual Awaitable<void> InWorkConn(net::ConnPtr conn, msg::StartWorkConn m) = 0;
  // Prepares the local side once the server has accepted the proxy.
  virtual Error Run() = 0;
  virtual void SetInWorkConnCallback(InWorkConnCallback cb) = 0;
};

// State shared by every kind.
struct BaseProxy {
  std::shared_ptr<const config::v1::ProxyConfigurer> cfg;
  const config::v1::ProxyBaseConfig* baseCfg = nullptr;  // inside cfg
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg;
  MessageSender msgTransporter;
  std::shared_ptr<limit::TokenBucket> limiter;  // shared by every work connection of the proxy
  std::shared_ptr<plugin::Plugin> proxyPlugin;   // made by Run when the backend names one
  std::shared_ptr<vnet::Controller> vnetController;  // the service's virtual network, may be absent
  InWorkConnCallback inWorkConnCallback;
  xlog::LoggerPtr xl;
  ContextPtr ctx;
};

using ProxyCreator = std::function<std::unique_ptr<Proxy>(BaseProxy base)>;

// Registers the kind for one concrete configuration type (at program start).
void RegisterProxyFactory(std::type_index cfg_type, ProxyCreator creator);

// Builds the kind registered for the configuration's concrete type; null when none is.
std::unique_ptr<Proxy> NewProxy(const ContextPtr& ctx, std::shared_ptr<const config::v1::ProxyConfigurer> cfg,
                                std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg,
                                MessageSender transporter,
                                std::shared_ptr<vnet::Controller> vnet_controller = nullptr);

}  // namespace brindlow::proxy
