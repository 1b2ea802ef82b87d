/*
 * Meters bytes with a token count that is topped up from elapsed time whenever a reservation is
 * made, so no timer runs. Reserve takes the tokens under the mutex and turns any debt into a time
 * point; WaitN sleeps until then without holding the lock. Since debt adds up, a later reservation
 * gets a later time.
 */
#include "net/layer/token_bucket.h"

#include <algorithm>
#include <string>

namespace brindlow::limit {

TokenBucket::TokenBucket(std::size_t rate, std::size_t burst, Clock& clock)
    : rate_(std::max<std::size_t>(rate, 1)),
      burst_(std::max<std::size_t>(burst, 1)),
      clock_(clock),
      tokens_(static_cast<double>(burst_)),
      last_(clock.Now()) {}

Result<Clock::TimePoint> TokenBucket::Reserve(std::size_t n) {
  if (n > burst_) {
    return Error::New("rate: wait(n=" + std::to_string(n) + ") exceeds limiter's burst " + std::to_string(burst_));
  }
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  if (now > last_) {  // a clock that steps back adds nothing rather than taking tokens away
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return now;
  // At rate 1000 and burst 500, a full bucket grants 500 at once; another 500 immediately after
  // leaves -500, due in 0.5 seconds. Rounding up avoids waking early.
  const double seconds = -tokens_ / static_cast<double>(rate_);
  return now + std::chrono::ceil<Clock::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

void TokenBucket::Refund(std::size_t n) {
  std::lock_guard lock(mu_);
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
}

Awaitable<Error> TokenBucket::WaitN(std::size_t n) {
  auto ready = Reserve(n);
  if (!ready) co_return ready.error();
  if (*ready <= clock_.Now()) co_return Error();
  const bool slept = co_await clock_.SleepUntil(*ready);
  if (!slept) co_return Error::New("rate limit wait canceled", &errkind::kCanceled);
  co_return Error();
}

}  // namespace brindlow::limit
