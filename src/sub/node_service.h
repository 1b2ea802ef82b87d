// What the desktop runtime needs of one node's tunnel-client service. The real one
// wraps client::Service (client_node_service.h); the status rules and the runtime's
// bookkeeping can then be exercised without servers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/proxy/working_status.h"
#include "config/service_config.h"

namespace brindlow::sub {

class NodeService {
 public:
  virtual ~NodeService() = default;

  // The working status of the named proxy, or nothing while there is no live control
  // session or no such proxy. Safe from any thread.
  virtual std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) = 0;
  // True while the service has not been stopped but has no live control session.
  virtual bool IsReconnecting() = 0;

  virtual Awaitable<Error> Run(ContextPtr ctx) = 0;
  virtual Error UpdateRuntimeCapability(const std::string& capability) = 0;
  virtual Error UpdateAllConfigurer(const config::validation::ProxyList& proxies,
                                    const config::validation::VisitorList& visitors) = 0;
  // Returns at once; the service winds down on its own task.
  virtual void GracefulClose(Duration d) = 0;
};

using NodeServicePtr = std::shared_ptr<NodeService>;
using ServiceList = std::vector<NodeServicePtr>;
using ConfigList = std::vector<config::serviceConfig>;

}  // namespace brindlow::sub
