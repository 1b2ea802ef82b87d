// Retry pacing for logins, reconnect rounds and heartbeats: exponential back-off with
// jitter, optionally a few fast retries per time window, driven by an injectable clock
// and random source so the waits are testable without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/asio.h"
#include "base/context.h"
#include "base/time.h"

namespace brindlow {

struct BackoffOptions {
  Duration duration{std::chrono::seconds(1)};  // returned after a success and on the first call
  double factor = 0;                           // multiplies the previous delay after a failure (0 = keep)
  double jitter = 0;                           // up to jitter * delay of random extra
  Duration max{};                              // cap (0 = none)
  Duration failure_start{};                    // delay for the first of consecutive failures (0 = previous)
  int fast_retries = 0;                        // fast retries per window (0 = none)
  Duration fast_delay{};
  double fast_jitter = 0;
  Duration window{};
};

class BackoffManager {
 public:
  // `uniform` returns a number in [0, 1); the default draws from a per-thread engine.
  explicit BackoffManager(BackoffOptions opts, const Clock& clock = SystemClock(),
                          std::function<double()> uniform = {});

  // The next delay, given the previous one and whether the round just run failed.
  Duration Backoff(Duration previous, bool failed);
  int ConsecutiveFailures() const { return consecutive_failures_; }

 private:
  Duration WithJitter(Duration d, double jitter);

  BackoffOptions opts_;
  const Clock& clock_;
  std::function<double()> uniform_;
  std::optional<Clock::TimePoint> last_call_;
  int consecutive_failures_ = 0;
  int fast_counter_ = 1;
  std::optional<Clock::TimePoint> window_end_;
};

// One round of a retry loop: `done` ends the loop; otherwise `failed` feeds the back-off.
struct RoundResult {
  bool done = false;
  bool failed = false;
};

// Runs `round` at once, then again after each back-off delay, until a round is done or
// ctx ends. Sleeps on `clock`.
Awaitable<void> BackoffUntil(ContextPtr ctx, Clock& clock, BackoffManager& backoff,
                             std::function<Awaitable<RoundResult>()> round);

}  // namespace brindlow
