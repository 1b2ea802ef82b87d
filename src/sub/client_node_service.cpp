/*
 * Builds the client services for a list of fetched node configurations and adapts their calls to
 * the interface the runtime works with. Creation first sets up the process-wide logger, then gives
 * each node its own copy of the settings with the web server restricted, and connects the
 * work-connection observer. The services are only created here; running them is left to the
 * caller.
 */
#include "sub/client_node_service.h"

#include <unistd.h>

#include "base/log.h"
#include "sub/connection_status.h"
#include "sub/fetched_web_server.h"

namespace brindlow::sub {

namespace {

client::ProxyList ServiceProxies(const config::validation::ProxyList& proxies) {
  return client::ProxyList(proxies.begin(), proxies.end());
}

client::VisitorList ServiceVisitors(const config::validation::VisitorList& visitors) {
  return client::VisitorList(visitors.begin(), visitors.end());
}

}  // namespace

Error ClientNodeService::UpdateAllConfigurer(const config::validation::ProxyList& proxies,
                                             const config::validation::VisitorList& visitors) {
  return svc_->UpdateAllConfigurer(ServiceProxies(proxies), ServiceVisitors(visitors));
}

Result<ServiceList> newServicesWithWorkConnObserver(NetRuntime& runtime, const ConfigList& configs,
                                                    const WorkConnObserver& observer) {
  // Must come first, because the log settings are read from the front of the list.
  if (configs.empty()) return Error::New("ryxc client configuration is missing");
  // The log settings come from the configuration service. A file destination would let
  // that remote service choose a path on this machine to write (and, rotating, to
  // delete old files by): only the console is taken from it.
  const auto& log_cfg = configs.front().cfg.Log;
  if (log_cfg.To != "console") log::Warnf("log.to %q of the fetched configuration is not used: logging to the console", log_cfg.To);
  log::InitLogger("console", log_cfg.Level, static_cast<int>(log_cfg.MaxDays),
                  log_cfg.DisablePrintColor || !log::ConsoleColourWanted(STDOUT_FILENO));

  ServiceList out;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& node = configs[i];
    client::ServiceOptions so;
    // A private copy, so restricting the web server on the next line leaves the caller's
    // configuration as it was fetched.
    so.Common = std::make_shared<config::v1::ClientCommonConfig>(node.cfg);
    RestrictFetchedWebServer(so.Common->WebServer, FetchedAdminAnyAddressAllowed());
    so.ProxyCfgs = ServiceProxies(node.proxyCfgs);
    so.VisitorCfgs = ServiceVisitors(node.visitorCfgs);
    so.Ex = runtime.executor();
    so.Runtime = &runtime;
    if (observer) {
      // The observer and the name are captured by value, since the callback may fire long after
      // configs has gone.
      so.OnWorkConn = [observer, name = desktopNodeName(configs, i)](const std::string& proxy) {
        observer(name, proxy);
      };
    }
    auto svc = client::Service::NewService(std::move(so));
    // Returning here drops the services already created for earlier nodes, none of which has been
    // run.
    if (!svc.ok()) return svc.error();
    out.push_back(std::make_shared<ClientNodeService>(std::move(svc).value()));
  }
  return out;
}

}  // namespace brindlow::sub
