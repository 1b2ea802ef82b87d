// A token bucket: tokens (bytes) flow in at `rate` per second up to `burst`; a wait
// for n tokens takes them at once when the bucket holds them, otherwise reserves
// them (the bucket goes into debt) and sleeps until the debt is paid off. Waiters
// are served in the order they asked. Safe for concurrent waiters on any threads.
#pragma once

#include <cstddef>
#include <mutex>

#include "base/error.h"
#include "base/time.h"

namespace brindlow::limit {

class TokenBucket {
 public:
  // rate: bytes per second (> 0); burst: bucket size in bytes (> 0). The bucket
  // starts full. The clock must outlive the bucket.
  TokenBucket(std::size_t rate, std::size_t burst, Clock& clock = SystemClock());

  std::size_t Burst() const { return burst_; }
  std::size_t Rate() const { return rate_; }
  Clock& GetClock() const { return clock_; }

  // Takes n tokens (n <= Burst()) and returns the time when they are paid for.
  Result<Clock::TimePoint> Reserve(std::size_t n);
  // Gives back n tokens taken but not used (a write that moved fewer bytes).
  void Refund(std::size_t n);
  // Reserve, then sleep on the clock until the tokens are there. Cancellation of
  // the awaiting coroutine ends the wait with a kCanceled error.
  Awaitable<Error> WaitN(std::size_t n);

 private:
  const std::size_t rate_;
  const std::size_t burst_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;  // negative while reserved tokens are still owed
  Clock::TimePoint last_;
};

}  // namespace brindlow::limit
