// The proxies of one control session, keyed by name: reconciles them with the
// configuration, routes the server's answers and work connections, reports status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "client/proxy/wrapper.h"

namespace brindlow::proxy {

class Manager {
 public:
  Manager(const ContextPtr& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg,
          MessageSender transporter, Executor ex, Clock& clock = SystemClock(), WrapperTiming timing = {});
  ~Manager();

  void UpdateAll(const std::vector<std::shared_ptr<const config::v1::ProxyConfigurer>>& cfgs);
  Error StartProxy(const std::string& name, const std::string& remote_addr, const std::string& server_err);
  void HandleWorkConn(const std::string& name, net::ConnPtr conn, msg::StartWorkConn m);
  Error HandleEvent(const EventPayload& payload);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const;
  // Stops every proxy; their work connections are ended with the session's context.
  void Close();
  void SetInWorkConnCallback(InWorkConnCallback cb);
  // The service's virtual-network controller for the proxies made from now on.
  void SetVnetController(std::shared_ptr<vnet::Controller> c) { env_.vnet_controller = std::move(c); }
  // Until every work-connection task has ended (after the session context ends).
  Awaitable<void> WaitWorkConns() { return work_conns_.Wait(); }

  // For health monitors: the wrapper of a proxy, if any.
  std::shared_ptr<Wrapper> Find(const std::string& name) const;

 private:
  ContextPtr ctx_;
  std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg_;
  MessageSender transporter_;
  InWorkConnCallback in_work_conn_callback_;
  TaskGroup work_conns_;
  WrapperEnv env_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
};

// True when both configurations are of the same kind with every field equal.
bool SameProxyConfig(const config::v1::ProxyConfigurer& a, const config::v1::ProxyConfigurer& b);

}  // namespace brindlow::proxy
