// One tunnel client bound to one server: logs in, keeps one live control session,
// logs in again whenever it is lost, and passes configuration changes to it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "auth/setter.h"
#include "base/backoff.h"
#include "base/runtime.h"
#include "base/task.h"
#include "client/admin/server.h"
#include "client/control.h"
#include "client/vnet/controller.h"

namespace brindlow::client {

using ConnectorCreator =
    std::function<std::shared_ptr<Connector>(const ContextPtr& ctx, const config::v1::ClientCommonConfig& cfg)>;

struct ServiceOptions {
  std::shared_ptr<config::v1::ClientCommonConfig> Common;
  ProxyList ProxyCfgs;
  VisitorList VisitorCfgs;
  std::optional<msg::ClientSpec> ClientSpec;
  ConnectorCreator connectorCreator;  // empty: NewConnector
  proxy::InWorkConnCallback HandleWorkConnCb;
  std::function<void(const std::string&)> OnWorkConn;

  // Where the service runs. Runtime runs blocking token requests (OIDC); a given
  // AuthSetter replaces the one built from the configuration.
  Executor Ex;
  NetRuntime* Runtime = nullptr;
  auth::SetterPtr AuthSetter;
  Clock* clock = &SystemClock();
  std::function<double()> uniform;  // [0, 1) for back-off jitter; empty: random
  // Opens the virtual network's device; empty: the platform's TUN device.
  vnet::DeviceOpener VnetDeviceOpener;
};

// The login error that made a service with loginFailExit give up.
inline constexpr ErrorKind kLoginGaveUp{"login gave up"};

class Service : public std::enable_shared_from_this<Service> {
  struct Private {};

 public:
  static Result<std::shared_ptr<Service>> NewService(ServiceOptions opts);
  Service(Private, ServiceOptions opts);

  // Until ctx ends or the service gives up logging in.
  Awaitable<Error> Run(ContextPtr ctx);
  Error UpdateRuntimeCapability(const std::string& capability);
  Error UpdateAllConfigurer(const ProxyList& proxies, const VisitorList& visitors);
  void GracefulClose(Duration d);
  bool IsReconnecting();
  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name);
  // Every proxy of the live session; nothing without one.
  std::optional<std::vector<proxy::WorkingStatus>> GetAllProxyStatus();
  std::string RunID();
  // The admin server, present from NewService until the service stopped when the
  // configuration gives webServer a port.
  std::shared_ptr<admin::Server> webServer();

 private:
  struct LoginResult {
    net::ConnPtr conn;
    std::shared_ptr<Connector> connector;
  };
  Awaitable<Result<LoginResult>> login();
  Awaitable<bool> loginOnce(bool give_up);  // one attempt; true when a session runs
  Awaitable<void> loopLoginUntilSuccess(Duration max_backoff, bool give_up);
  Awaitable<void> keepWorking(ContextPtr ctx);
  Awaitable<void> stop();
  // Closes the virtual network's device and waits for its loops.
  Awaitable<void> stopVnet();

  ServiceOptions opts_;
  auth::SetterPtr auth_setter_;
  std::shared_ptr<admin::Server> web_server_;  // under ctl_mu_
  Task web_task_;                              // serves web_server_ while Run runs
  std::shared_ptr<vnet::Controller> vnet_controller_;  // when virtualNet.address is set
  Task vnet_task_;                                     // its device loop while Run runs

  std::shared_mutex ctl_mu_;  // ctl_, ctx_, stop_requested_, graceful_
  std::shared_ptr<Control> ctl_;
  ContextPtr ctx_;
  bool stop_requested_ = false;
  Duration graceful_{};

  std::mutex cfg_mu_;  // runtime_capability_, proxy_cfgs_, visitor_cfgs_
  std::string runtime_capability_;
  ProxyList proxy_cfgs_;
  VisitorList visitor_cfgs_;

  std::mutex run_id_mu_;
  std::string run_id_;

  // One task per replaced session: it owns the session until the session's tasks have
  // ended and then lets it go, so a reconnect keeps nothing of the session before.
  // Not under the service's context: a session's end is bounded by its own close.
  TaskGroup retiring_;
};

}  // namespace brindlow::client
