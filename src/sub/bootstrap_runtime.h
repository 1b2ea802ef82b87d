// The engine between the configuration service and the tunnel-client services:
// fetches snapshots through the polling monitor, turns them into one validated
// configuration and one service per node, and applies every change while the
// tunnels keep running (tunnels in place, changed connections by new services, a
// renewed capability by handing it over).
#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/time.h"
#include "bootstrap/client.h"
#include "bootstrap/monitor.h"
#include "sub/client_node_service.h"
#include "sub/desktop_status.h"
#include "sub/node_service.h"

namespace brindlow::sub {

// The four operations a run reaches through these references, each replaceable as
// a whole. Empty members take the defaults of DefaultRuntimeOps.
struct RuntimeOps {
  // The polling loop (bootstrap::Monitor).
  std::function<Awaitable<Error>(ContextPtr, Duration, bootstrap::MonitorFetch, bootstrap::MonitorApply)> monitor;
  // Service creation (newServicesWithWorkConnObserver).
  std::function<Result<ServiceList>(const ConfigList&, const WorkConnObserver&)> newServices;
  // Service run (NodeService::Run with the run's context).
  std::function<Awaitable<Error>(NodeServicePtr, ContextPtr)> runService;
  // Service stop (a 500 ms graceful close; returns at once).
  std::function<void(const NodeServicePtr&)> stopService;
};

// Monitor on `clock`, services on `runtime`'s network thread.
RuntimeOps DefaultRuntimeOps(NetRuntime& runtime, Clock& clock = SystemClock());

struct BootstrapRuntimeOptions {
  NetRuntime* runtime = nullptr;  // where every task of the run lives
  Clock* clock = &SystemClock();  // polling, status ticks and log times
  RuntimeOps ops;
};

// Runs until ctx ends (no error) or the run fails (the error). Reports go to
// onStatus from the run's tasks, never under the run's lock and never after return.
Awaitable<Error> runRemoteBootstrapContext(ContextPtr ctx, std::shared_ptr<bootstrap::Client> client,
                                           std::string username, std::string password,
                                           DesktopStatusCallback onStatus, BootstrapRuntimeOptions options);

// Writes the snapshot's trimmed run-time capability into every node; a blank one is
// refused ("远程配置响应缺少运行凭据").
Error applyBootstrapCredential(ConfigList& configs, const bootstrap::Config& snapshot);

// Same number of nodes with the same client-wide settings, the capability aside.
// Proxies and visitors are not compared: they are applied in place.
bool sameBootstrapConnections(const ConfigList& old_configs, const ConfigList& new_configs);

// Gives every service its node's new proxies and visitors; on the first failure the
// services before it (and it) get their old ones back, and the failure is returned.
Error updateBootstrapConfigurers(const ServiceList& services, const ConfigList& old_configs,
                                 const ConfigList& new_configs);

// A plain error with the text of err, every occurrence of the password replaced by
// "[redacted]"; no error for no error.
Error sanitizeBootstrapErrorWithPassword(const Error& err, const std::string& password);

}  // namespace brindlow::sub
