/*
 * Computes retry delays and runs a round function at that pace. BackoffUntil() passes the last
 * delay back in as previous, so the growth lives in its local variable, while BackoffManager keeps
 * the failure count and the fast-retry window.
 */
#include "base/backoff.h"

#include <random>

namespace brindlow {

namespace {
double DefaultUniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}
}  // namespace

BackoffManager::BackoffManager(BackoffOptions opts, const Clock& clock, std::function<double()> uniform)
    : opts_(opts), clock_(clock), uniform_(uniform ? std::move(uniform) : DefaultUniform) {}

Duration BackoffManager::WithJitter(Duration d, double jitter) {
  if (jitter <= 0) return d;
  // With a uniform value of 0.5, jitter 0.1 and a delay of 10 s, the extra is 0.5 s.
  const double extra = uniform_() * jitter * static_cast<double>(d.count());
  return d + Duration(static_cast<Duration::rep>(extra));
}

Duration BackoffManager::Backoff(Duration previous, bool failed) {
  const auto now = clock_.Now();
  if (!last_call_) {
    // The first call only arms the loop's timer: the first round has already run.
    last_call_ = now;
    return opts_.duration;
  }
  last_call_ = now;
  consecutive_failures_ = failed ? consecutive_failures_ + 1 : 0;

  // The counter starts at 1, so with fast_retries = 3 the first two failures are fast and the
  // third is slow, opens the window and resets the counter to 0. Three more fast ones follow, then
  // slow ones until a failure after the window's end. A success does not reset the counter.
  if (opts_.fast_retries > 0 && failed) {
    ++fast_counter_;
    if (fast_counter_ <= opts_.fast_retries) return WithJitter(opts_.fast_delay, opts_.fast_jitter);
    if (!window_end_ || now > *window_end_) {
      window_end_ = now + std::chrono::duration_cast<Clock::TimePoint::duration>(opts_.window);
      fast_counter_ = 0;
    }
  }

  if (!failed) return opts_.duration;

  Duration delay = previous;
  // The factor still applies to this start value: 1 s with factor 2 gives a first delay of 2 s.
  if (consecutive_failures_ == 1 && opts_.failure_start.count() > 0) delay = opts_.failure_start;
  // A zero delay would stay zero however often it is multiplied.
  if (delay.count() == 0) delay = std::chrono::seconds(1);
  if (opts_.factor != 0) delay = Duration(static_cast<Duration::rep>(static_cast<double>(delay.count()) * opts_.factor));
  delay = WithJitter(delay, opts_.jitter);
  // Capping after the jitter keeps the extra from exceeding max.
  if (opts_.max.count() > 0 && delay > opts_.max) delay = opts_.max;
  return delay;
}

Awaitable<void> BackoffUntil(ContextPtr ctx, Clock& clock, BackoffManager& backoff,
                             std::function<Awaitable<RoundResult>()> round) {
  // This call uses up the manager's first-call case, so the first real result is already counted.
  Duration delay = backoff.Backoff(Duration{}, false);
  for (;;) {
    if (ctx->Done()) co_return;
    const RoundResult r = co_await round();
    if (r.done) co_return;
    delay = backoff.Backoff(delay, r.failed);
    const auto until = clock.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
    auto slept = co_await WithContext(ctx, clock.SleepUntil(until));
    if (!slept.ok() || !slept.value()) co_return;
  }
}

}  // namespace brindlow
