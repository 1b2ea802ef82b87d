// One logged-in session with the server: the dispatcher on the control stream, work
// connections on request, the heartbeat, and the session's proxies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "auth/setter.h"
#include "base/event.h"
#include "base/task.h"
#include "base/time.h"
#include "client/connector.h"
#include "client/proxy/manager.h"
#include "client/visitor/manager.h"
#include "client/transporter.h"
#include "msg/dispatcher.h"

namespace brindlow::client {

// Everything one successful login hands to its session.
struct SessionContext {
  std::shared_ptr<const config::v1::ClientCommonConfig> Common;
  std::string RunID;
  net::ConnPtr Conn;  // the control connection, owned by the session
  bool ConnEncrypted = true;
  auth::SetterPtr AuthSetter;
  std::shared_ptr<client::Connector> Connector;
  std::shared_ptr<vnet::Controller> VnetController;  // the service's, may be absent
};

using ProxyList = std::vector<std::shared_ptr<const config::v1::ProxyConfigurer>>;
using VisitorList = visitor::VisitorList;

class Control : public std::enable_shared_from_this<Control> {
  struct Private {};

 public:
  // Tasks run on ex; the heartbeat measures time on clock.
  static Result<std::shared_ptr<Control>> NewControl(ContextPtr ctx, SessionContext session, Executor ex,
                                                     Clock& clock = SystemClock());
  Control(Private, ContextPtr ctx, SessionContext session, Executor ex, Clock& clock);
  ~Control();

  // Starts the session, registers the proxies and starts the visitors.
  void Run(const ProxyList& proxies, const VisitorList& visitors = {});
  Error UpdateAllConfigurer(const ProxyList& proxies, const VisitorList& visitors);
  // Withdraws the proxies, waits `pause`, then closes the control connection.
  Awaitable<void> GracefulClose(Duration pause);
  // Set once the session has ended and its proxies are closed.
  Event& Done() { return done_; }
  // Until every task of the session has ended (after Done).
  Awaitable<void> Wait();

  Awaitable<Result<net::ConnPtr>> connectServer();
  proxy::Manager& ProxyManager() { return *pm_; }
  visitor::Manager& VisitorManager() { return *vm_; }
  MessageTransporter& Transporter() { return *transporter_; }
  void SetInWorkConnCallback(proxy::InWorkConnCallback cb) { pm_->SetInWorkConnCallback(std::move(cb)); }
  void SetWorkConnCallback(std::function<void(const std::string&)> cb) { work_conn_callback_ = std::move(cb); }

 private:
  Awaitable<void> Worker(ContextPtr ctx);
  Awaitable<void> HeartbeatSender(ContextPtr ctx, Duration interval);
  Awaitable<void> HeartbeatChecker(ContextPtr ctx, Duration timeout);
  Awaitable<void> HandleReqWorkConn(msg::Message m);
  Awaitable<void> HandleNewProxyResp(msg::Message m);
  Awaitable<void> HandleNatHoleResp(msg::Message m);
  Awaitable<void> HandlePong(msg::Message m);
  void closeSession();

  ContextPtr ctx_;
  xlog::LoggerPtr xl_;
  SessionContext session_;
  Executor ex_;
  Clock& clock_;
  net::ConnPtr control_stream_;  // the encryption layer over session_.Conn, when on
  net::Conn* rw_ = nullptr;      // what the dispatcher reads and writes
  std::unique_ptr<msg::Dispatcher> dispatcher_;
  std::unique_ptr<MessageTransporter> transporter_;
  std::unique_ptr<proxy::Manager> pm_;
  class VisitorHelper;
  std::unique_ptr<VisitorHelper> visitor_helper_;
  std::unique_ptr<visitor::Manager> vm_;
  Event done_;
  std::atomic<Clock::TimePoint::rep> last_pong_;
  std::function<void(const std::string&)> work_conn_callback_;
  TaskGroup tasks_;
  bool started_ = false;
};

}  // namespace brindlow::client
