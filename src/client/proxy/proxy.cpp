/*
 * Maps a configuration type to the function that builds its proxy kind, and fills in the shared
 * BaseProxy before calling that function. A type has to be registered before NewProxy is asked for
 * it. The mutex covers only the map: NewProxy copies the creator out and runs it unlocked.
 */
#include "client/proxy/proxy.h"

#include <map>
#include <mutex>

namespace brindlow::proxy {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::type_index, ProxyCreator> creators;
};
Registry& TheRegistry() {
  // Built on first use, so registration works even during static initialisation.
  static Registry r;
  return r;
}
}  // namespace

void RegisterProxyFactory(std::type_index cfg_type, ProxyCreator creator) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.creators[cfg_type] = std::move(creator);
}

std::unique_ptr<Proxy> NewProxy(const ContextPtr& ctx, std::shared_ptr<const config::v1::ProxyConfigurer> cfg,
                                std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg,
                                MessageSender transporter, std::shared_ptr<vnet::Controller> vnet_controller) {
  ProxyCreator creator;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    // Looks up the exact dynamic type: a class merely derived from a registered one is not found.
    auto it = r.creators.find(std::type_index(typeid(*cfg)));
    if (it == r.creators.end()) return nullptr;
    creator = it->second;
  }
  BaseProxy base;
  // Points into the object that base.cfg takes over below, so it stays valid as long as base.cfg
  // holds it.
  base.baseCfg = &cfg->GetBaseConfig();
  const auto& transport = base.baseCfg->Transport;
  // A limit enforced on the server side travels in NewProxy and is not applied here.
  if (const auto bytes = transport.BandwidthLimit.Bytes(); bytes > 0 && transport.BandwidthLimitMode == "client") {
    base.limiter = std::make_shared<limit::TokenBucket>(static_cast<std::size_t>(bytes), static_cast<std::size_t>(bytes));
  }
  base.cfg = std::move(cfg);
  base.clientCfg = std::move(client_cfg);
  base.msgTransporter = std::move(transporter);
  base.vnetController = std::move(vnet_controller);
  base.xl = xlog::FromContextSafe(ctx);
  base.ctx = ctx;
  return creator(std::move(base));
}

}  // namespace brindlow::proxy
