/*
 * Repeats one probe of a service and calls back when the outcome changes the recorded state. Start
 * launches CheckLoop as a task; each round awaits DoCheck, updates the state and failure count,
 * then sleeps. DoCheck races the probe against a second task that cancels the probe's context at
 * the deadline. That context derives from the loop's, so stopping the monitor also ends a probe in
 * progress.
 */
#include "client/health/monitor.h"

#include "base/xlog.h"
#include "client/health/check.h"

namespace brindlow::health {

namespace {

// Zero and negative settings take the fallback: 0 with a fallback of 10 gives 10 s, while 5 stays
// 5 s.
Duration SecondsOr(int seconds, int fallback) {
  return std::chrono::seconds(seconds > 0 ? seconds : fallback);
}

Awaitable<Error> UnknownType() { co_return Error::New("error health check type"); }

}  // namespace

// Start calls shared_from_this, which needs a shared_ptr owner, so monitors are created here.
std::shared_ptr<Monitor> Monitor::NewMonitor(const ContextPtr& ctx, std::string addr, Callback normal,
                                             Callback failed, const config::v1::HealthCheckConfig& cfg,
                                             Executor ex, Clock& clock) {
  return std::make_shared<Monitor>(Private{}, ctx, std::move(addr), std::move(normal), std::move(failed), cfg,
                                   std::move(ex), clock);
}

Monitor::Monitor(Private, const ContextPtr& ctx, std::string addr, Callback normal, Callback failed,
                 const config::v1::HealthCheckConfig& cfg, Executor ex, Clock& clock)
    : check_type_(cfg.Type),
      interval_(SecondsOr(cfg.IntervalSeconds, 10)),
      timeout_(SecondsOr(cfg.TimeoutSeconds, 3)),
      max_failed_times_(cfg.MaxFailed > 0 ? static_cast<std::uint64_t>(cfg.MaxFailed) : 1),
      addr_(std::move(addr)),
      header_(BuildHeader(cfg.HTTPHeaders)),
      status_normal_fn_(std::move(normal)),
      status_failed_fn_(std::move(failed)),
      ctx_(WithCancel(ctx)),
      ex_(std::move(ex)),
      clock_(clock) {
  if (check_type_ == "http" && !cfg.Path.empty()) {
    url_ = "http://" + addr_;
    // A path of "status" is joined as "/status".
    if (cfg.Path.front() != '/') url_ += '/';
    url_ += cfg.Path;
  }
}

void Monitor::Start() {
  // The task keeps the monitor alive until it ends.
  task_ = Task::Start(ex_, ctx_, "health check", [self = shared_from_this()](ContextPtr ctx) -> Awaitable<void> {
    auto loop = self->CheckLoop(std::move(ctx));
    co_await std::move(loop);
  });
}

void Monitor::Stop() {
  ctx_->Cancel();
  task_.Stop();
}

Awaitable<void> Monitor::CheckLoop(ContextPtr ctx) {
  auto xl = xlog::FromContextSafe(ctx);
  for (;;) {
    auto check = DoCheck(ctx);
    const Error err = co_await std::move(check);
    if (ctx->Done()) co_return;  // stopped meanwhile: nothing is reported
    if (!err) {
      xl->Tracef("do one health check success");
      // status_ok_ starts false, so the first success is reported; later ones stay silent until a
      // failure report clears it.
      if (!status_ok_ && status_normal_fn_) {
        xl->Infof("health check status change to success");
        status_ok_ = true;
        status_normal_fn_();
      }
    } else {
      xl->Warnf("do one health check failed: %v", err);
      ++failed_times_;
      // With a limit of 3 and two failures before the first success, the next failure is already
      // the third and is reported at once.
      if (status_ok_ && failed_times_ >= max_failed_times_ && status_failed_fn_) {
        xl->Warnf("health check status change to failed");
        status_ok_ = false;
        status_failed_fn_();
      }
    }
    // The interval counts from the end of the check: after a 3 s check and a 10 s interval, the
    // next starts 13 s after the previous start.
    const bool slept = co_await clock_.SleepUntil(clock_.Now() + interval_);
    if (!slept) co_return;
  }
}

Awaitable<Error> Monitor::DoCheck(ContextPtr ctx) {
  // An unrecognised type gives an error each round, so it counts as a failed check.
  Awaitable<Error> op = check_type_ == "tcp"    ? TCPCheck(addr_)
                        : check_type_ == "http" ? HTTPCheck(url_, header_)
                                                : UnknownType();

  // The deadline runs on the monitor's clock: a task that cancels the check's context
  // when the time is up, with a time-out as the cause.
  auto check_ctx = WithCancel(ctx);
  const auto deadline = clock_.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(timeout_);
  Clock& clock = clock_;
  auto timer = Task::Start(ex_, check_ctx, "health check deadline",
                           [&clock, deadline, weak = std::weak_ptr<Context>(check_ctx)](ContextPtr) -> Awaitable<void> {
                             const bool due = co_await clock.SleepUntil(deadline);
                             if (auto c = weak.lock(); due && c) c->Cancel(TimeoutError());
                           });
  auto run = WithContext(check_ctx, std::move(op));
  Error err = co_await std::move(run);
  // Only the deadline's cancellation becomes a time-out; a stopped monitor keeps the probe's
  // error, and a late success stays a success.
  const bool timed_out = err && !ctx->Done() && check_ctx->Cause().Is(errkind::kTimeout);
  check_ctx->Cancel();  // ends the deadline task
  timer.Stop();
  if (timed_out) co_return Error::Wrap("health check of " + addr_ + " (" + check_type_ + ")", TimeoutError());
  co_return err;
}

}  // namespace brindlow::health
