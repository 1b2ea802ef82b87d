/*
 * Drives one proxy through its phases: a periodic worker asks the server to register it,
 * SetRunningStatus takes the answer, and InWorkConn admits connections only while it is running.
 * Health checks and elapsed time decide when the worker asks again or withdraws the proxy. mu_
 * guards the phase and stays held while the handler is called, so the handler must not come back
 * into the wrapper. Start needs an object already owned by a shared_ptr, and Stop has to be called
 * to end the worker.
 */
#include "client/proxy/wrapper.h"

#include "base/clock_wait.h"
#include "base/log.h"
#include "net/host_port.h"

namespace brindlow::proxy {

Wrapper::Wrapper(const ContextPtr& ctx, std::shared_ptr<const config::v1::ProxyConfigurer> cfg,
                 std::shared_ptr<const config::v1::ClientCommonConfig> client_cfg, EventHandler handler,
                 MessageSender transporter, WrapperEnv env)
    : handler_(std::move(handler)), env_(std::move(env)) {
  const auto& base = cfg->GetBaseConfig();
  xl_ = xlog::FromContextSafe(ctx)->Spawn();
  xl_->AddPrefix(base.Name, base.Name, 10);
  ctx_ = xlog::NewContext(ctx, xl_);

  status_.Name = base.Name;
  status_.Type = base.Type;
  status_.Phase = kProxyPhaseNew;
  status_.Cfg = cfg;

  if (!base.HealthCheck.Type.empty() && base.LocalPort > 0) {
    // Failed until the first check passes, so nothing is registered before that.
    health_checked_ = true;
    health_ = 1;
    xl_->Tracef("enable health check monitor");
  }
  // Null when no kind is registered for the type, so each use of pxy_ is tested. cfg is moved only
  // here, once base, a reference into it, has been read.
  pxy_ = NewProxy(ctx_, std::move(cfg), std::move(client_cfg), std::move(transporter), env_.vnet_controller);
}

Wrapper::~Wrapper() {
  if (monitor_) monitor_->Stop();
  worker_.Stop();
}

void Wrapper::Start() {
  std::weak_ptr<Wrapper> weak = weak_from_this();
  if (health_checked_) {
    // Made here rather than in the constructor so that the callbacks can hold the
    // wrapper weakly: a monitor never keeps a removed proxy alive.
    const auto& base = status_.Cfg->GetBaseConfig();
    monitor_ = health::Monitor::NewMonitor(
        ctx_, net::JoinHostPort(base.LocalIP, std::to_string(base.LocalPort)),
        [weak] {
          if (auto self = weak.lock()) self->statusNormalCallback();
        },
        [weak] {
          if (auto self = weak.lock()) self->statusFailedCallback();
        },
        base.HealthCheck, env_.ex, *env_.clock);
    monitor_->Start();
  }
  // The closure is weak only until the task begins. From then on self keeps the wrapper alive for
  // the whole of CheckWorker, so dropping the last outside pointer does not end a proxy; Stop
  // does.
  worker_ = Task::Start(env_.ex, ctx_, "proxy check " + status_.Name, [weak](ContextPtr ctx) -> Awaitable<void> {
    if (auto self = weak.lock()) co_await self->CheckWorker(std::move(ctx));
  });
}

Awaitable<void> Wrapper::CheckWorker(ContextPtr ctx) {
  Clock& clock = *env_.clock;
  if (health_checked_) {
    // Let the first health check run before the first registration.
    const bool slept = co_await clock.SleepUntil(clock.Now() + env_.timing.health_first_delay);
    if (!slept) co_return;
  }
  for (;;) {
    {
      // closed_ is tested under the lock Stop sets it under, so no NewProxy can follow Stop's
      // CloseProxy. The block releases the lock before the coroutine suspends.
      std::unique_lock lock(mu_);
      if (closed_) co_return;
      CheckOnceLocked(clock.Now());
    }
    // Wake on the next period or a health notification; the close cancels the task.
    auto woke = co_await SleepUntilOrReceive(clock, clock.Now() + env_.timing.check_interval, health_notify_);
    if (woke && !woke->ok()) co_return;  // notifications closed by Stop
  }
}

// While healthy, a new or check-failed proxy is requested at once, a waiting one after
// wait_start_resend and a refused one after start_error_retry; running and closed ones are left
// alone. If wait_start_resend were 20 s, a request sent at second 100 would be repeated by the
// first check later than second 120. While unhealthy, a requested or running proxy is withdrawn.
void Wrapper::CheckOnceLocked(Clock::TimePoint now) {
  const auto& t = env_.timing;
  if (health_.load() == 0) {
    const std::string& phase = status_.Phase;
    const bool resend = phase == kProxyPhaseNew || phase == kProxyPhaseCheckFailed ||
                        (phase == kProxyPhaseWaitStart && last_send_start_msg_ &&
                         now > *last_send_start_msg_ + std::chrono::duration_cast<Clock::TimePoint::duration>(
                                                           t.wait_start_resend)) ||
                        (phase == kProxyPhaseStartErr && last_start_err_ &&
                         now > *last_start_err_ + std::chrono::duration_cast<Clock::TimePoint::duration>(
                                                      t.start_error_retry));
    if (resend) {
      SetPhaseLocked(kProxyPhaseWaitStart);
      StartProxyPayload p;
      status_.Cfg->MarshalToMsg(p.NewProxyMsg);
      // Stamped whether or not the handler succeeds, so a failed request waits out
      // wait_start_resend instead of being repeated on every wake-up.
      last_send_start_msg_ = now;
      (void)handler_(p);  // a lost request is sent again by a later check
    }
  } else if (status_.Phase == kProxyPhaseRunning || status_.Phase == kProxyPhaseWaitStart) {
    SendCloseProxyLocked();
    SetPhaseLocked(kProxyPhaseCheckFailed);
  }
}

void Wrapper::SetPhaseLocked(const char* phase) {
  xl_->Tracef("change status from [%s] to [%s]", status_.Phase, std::string(phase));
  status_.Phase = phase;
}

void Wrapper::SendCloseProxyLocked() {
  CloseProxyPayload p;
  p.CloseProxyMsg.ProxyName = status_.Name;
  (void)handler_(p);
}

void Wrapper::Stop() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    health_notify_.Close();
    if (pxy_) pxy_->Close();
    if (monitor_) monitor_->Stop();
    // This phase makes SetRunningStatus refuse a late answer and InWorkConn refuse new
    // connections.
    status_.Phase = kProxyPhaseClosed;
    SendCloseProxyLocked();
  }
  // Outside the lock, because the worker takes mu_ for its checks.
  worker_.Stop();
}

Error Wrapper::SetRunningStatus(const std::string& remote_addr, const std::string& server_err) {
  std::unique_lock lock(mu_);
  // Drops answers that no longer count, such as a second reply to a resent request or one arriving
  // after the health check failed.
  if (status_.Phase != kProxyPhaseWaitStart) return Error::New("status not wait start, ignore start message");
  status_.RemoteAddr = remote_addr;
  if (!server_err.empty()) {
    status_.Phase = kProxyPhaseStartErr;
    status_.Err = server_err;
    last_start_err_ = env_.clock->Now();
    return Error::New(server_err);
  }
  // Run comes before the phase changes, so a connection cannot reach a kind whose plugin or local
  // address is not ready.
  Error err = pxy_ ? pxy_->Run() : Error{};
  if (err) {
    SendCloseProxyLocked();  // withdraw what the server just registered
    status_.Phase = kProxyPhaseStartErr;
    status_.Err = err.text();
    last_start_err_ = env_.clock->Now();
    return err;
  }
  status_.Phase = kProxyPhaseRunning;
  status_.Err.clear();
  return {};
}

void Wrapper::InWorkConn(net::ConnPtr conn, msg::StartWorkConn m) {
  Proxy* pxy = nullptr;
  {
    std::shared_lock lock(mu_);
    // pxy_ is set once in the constructor and never replaced, so the plain pointer stays good as
    // long as the task below holds self.
    if (pxy_ && status_.Phase == kProxyPhaseRunning) pxy = pxy_.get();
  }
  if (pxy == nullptr || env_.work_conns == nullptr) {
    conn->Close();
    return;
  }
  xl_->Debugf("start a new work connection for tunnel [%s]", status_.Name);
  // The task keeps the wrapper (and so its proxy kind) alive until the connection ends.
  auto self = shared_from_this();
  // Wrapped so that the closure can be copied even if ConnPtr is move-only.
  auto shared_conn = std::make_shared<net::ConnPtr>(std::move(conn));
  env_.work_conns->Spawn("work conn " + status_.Name,
                         [self, pxy, shared_conn, m = std::move(m)](ContextPtr) mutable -> Awaitable<void> {
                           co_await pxy->InWorkConn(std::move(*shared_conn), std::move(m));
                         });
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Wrapper::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::unique_lock lock(mu_);
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

void Wrapper::Notify() {
  // Dropped when the worker is busy: its next periodic check sees the new state.
  (void)health_notify_.TrySend(true);
}

void Wrapper::statusNormalCallback() {
  // Stored before Notify, so the woken worker already sees the new value.
  health_ = 0;
  Notify();
  xl_->Infof("health check success");
}

void Wrapper::statusFailedCallback() {
  health_ = 1;
  Notify();
  xl_->Infof("health check failed");
}

}  // namespace brindlow::proxy
