// Periodic health checks of a proxy's local service (TCP or HTTP), reporting to the
// proxy wrapper when the service becomes healthy and when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/task.h"
#include "base/time.h"
#include "client/health/header.h"
#include "config/v1/proxy.h"

namespace brindlow::health {

class Monitor : public std::enable_shared_from_this<Monitor> {
  struct Private {};

 public:
  using Callback = std::function<void()>;

  // addr is the local service ("host:port"); the callbacks run in the monitor's task.
  // The clock times the interval and the deadline of each check.
  static std::shared_ptr<Monitor> NewMonitor(const ContextPtr& ctx, std::string addr, Callback normal,
                                             Callback failed, const config::v1::HealthCheckConfig& cfg,
                                             Executor ex, Clock& clock = SystemClock());
  Monitor(Private, const ContextPtr& ctx, std::string addr, Callback normal, Callback failed,
          const config::v1::HealthCheckConfig& cfg, Executor ex, Clock& clock);

  // Runs the check loop in a task of its own.
  void Start();
  // Cancels the monitor: the check in progress ends, and nothing is called back any more.
  void Stop();

  Duration interval() const { return interval_; }
  Duration timeout() const { return timeout_; }
  std::uint64_t maxFailedTimes() const { return max_failed_times_; }
  const std::string& url() const { return url_; }
  const HeaderMap& header() const { return header_; }

 private:
  Awaitable<void> CheckLoop(ContextPtr ctx);
  // One check, cut short at the deadline.
  Awaitable<Error> DoCheck(ContextPtr ctx);

  std::string check_type_;
  Duration interval_;
  Duration timeout_;
  std::uint64_t max_failed_times_;
  std::string addr_;
  std::string url_;
  HeaderMap header_;
  std::uint64_t failed_times_ = 0;  // every failure since the start; never reset
  bool status_ok_ = false;
  Callback status_normal_fn_;
  Callback status_failed_fn_;
  ContextPtr ctx_;
  Executor ex_;
  Clock& clock_;
  Task task_;
};

}  // namespace brindlow::health
