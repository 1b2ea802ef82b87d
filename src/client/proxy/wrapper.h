// One configured proxy's registration life on the server: register, wait for the
// answer, start the local side, retry after failures, withdraw while the health check
// fails, and pass work connections to the proxy kind.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/channel.h"
#include "base/task.h"
#include "base/time.h"
#include "client/health/monitor.h"
#include "client/proxy/proxy.h"
#include "client/proxy/working_status.h"

namespace brindlow::proxy {

// Timing of the check worker; the defaults are the product's.
struct WrapperTiming {
  Duration check_interval = std::chrono::seconds(3);
  Duration wait_start_resend = std::chrono::seconds(20);
  Duration start_error_retry = std::chrono::seconds(30);
  Duration health_first_delay = std::chrono::milliseconds(500);
};

// Where a wrapper runs: the executor, the clock its timers use and the task group that
// owns its work-connection tasks (they outlive a wrapper that is replaced, not the session).
struct WrapperEnv {
  Executor ex;
  Clock* clock = &SystemClock();
  TaskGroup* work_conns = nullptr;
  WrapperTiming timing;
  std::shared_ptr<vnet::Controller> vnet_controller;  // handed to every proxy, may be absent
};

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  Wrapper(const ContextPtr& ctx, std::shared_ptr<const config::v1::ProxyConfigurer> cfg,
          std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg, EventHandler handler,
          MessageSender transporter, WrapperEnv env);
  ~Wrapper();

  // Starts the check worker, and the health monitor when one is configured.
  void Start();
  // Withdraws the proxy and ends the worker; the phase becomes "closed".
  void Stop();
  // The server's answer to NewProxy.
  Error SetRunningStatus(const std::string& remote_addr, const std::string& server_err);
  void InWorkConn(net::ConnPtr conn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const;
  void SetInWorkConnCallback(InWorkConnCallback cb);
  const config::v1::ProxyConfigurer& Cfg() const { return *status_.Cfg; }

  // Health monitor results.
  void statusNormalCallback();
  void statusFailedCallback();
  bool HasHealthCheck() const { return health_checked_; }

 private:
  Awaitable<void> CheckWorker(ContextPtr ctx);
  void CheckOnceLocked(Clock::TimePoint now);
  void SetPhaseLocked(const char* phase);
  void SendCloseProxyLocked();
  void Notify();

  WorkingStatus status_;
  std::unique_ptr<Proxy> pxy_;
  bool health_checked_ = false;
  std::shared_ptr<health::Monitor> monitor_;  // made by Start when a health check is configured
  EventHandler handler_;
  WrapperEnv env_;
  std::atomic<std::uint32_t> health_{0};  // 0 healthy, 1 failed
  std::optional<Clock::TimePoint> last_send_start_msg_;
  std::optional<Clock::TimePoint> last_start_err_;
  bool closed_ = false;
  Channel<bool> health_notify_{0};  // no buffer: a wake-up only reaches a waiting worker
  mutable std::shared_mutex mu_;
  xlog::LoggerPtr xl_;
  ContextPtr ctx_;
  Task worker_;
};

}  // namespace brindlow::proxy
