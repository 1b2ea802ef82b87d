// The desktop runtime's services: one client::Service per node, created together.
#pragma once

#include <functional>
#include <string>

#include "base/runtime.h"
#include "client/service.h"
#include "sub/node_service.h"

namespace brindlow::sub {

// Told about every work connection: the node's display name and the proxy's name.
using WorkConnObserver = std::function<void(const std::string& node, const std::string& proxy)>;

// A client::Service seen through NodeService: proxies and visitors of the node.
class ClientNodeService final : public NodeService {
 public:
  explicit ClientNodeService(std::shared_ptr<client::Service> svc) : svc_(std::move(svc)) {}

  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) override {
    return svc_->getProxyStatus(name);
  }
  bool IsReconnecting() override { return svc_->IsReconnecting(); }
  Awaitable<Error> Run(ContextPtr ctx) override { return svc_->Run(std::move(ctx)); }
  Error UpdateRuntimeCapability(const std::string& capability) override {
    return svc_->UpdateRuntimeCapability(capability);
  }
  Error UpdateAllConfigurer(const config::validation::ProxyList& proxies,
                            const config::validation::VisitorList& visitors) override;
  void GracefulClose(Duration d) override { svc_->GracefulClose(d); }

  client::Service& service() { return *svc_; }

 private:
  std::shared_ptr<client::Service> svc_;
};

// One service per node, in order, on the runtime's network thread. The process
// logger follows the first node's "log" settings. An empty list is refused
// ("ryxc client configuration is missing"); the first failure returns no service.
Result<ServiceList> newServicesWithWorkConnObserver(NetRuntime& runtime, const ConfigList& configs,
                                                    const WorkConnObserver& observer);

}  // namespace brindlow::sub
