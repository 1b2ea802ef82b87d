/*
 * Provides waits on real timers and on a clock moved by hand. The waits return true when their
 * time came and false when they were cut short. Durations and ticks run on the steady clock, so
 * wall-clock changes do not affect them, while RealClock follows system time. FakeClock keeps its
 * time and its parked sleepers under one mutex; moving the time then wakes those that are due.
 */
#include "base/time.h"

#include <algorithm>

#include <boost/asio/system_timer.hpp>

#include "base/event.h"

namespace brindlow {

Error TimeoutError() {
  static const Error e = Error::New("i/o timeout", &errkind::kTimeout);
  return e;
}

Awaitable<bool> Sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  co_return !ec;
}

Awaitable<bool> Sleep(ContextPtr ctx, Duration d) {
  if (ctx->Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // The callback runs on ex, as the timer wants; the registration is reset before
  // the timer goes away, and Reset waits for a callback already running.
  auto reg = ctx->OnCancel(ex, [&timer] { timer.cancel(); });
  auto [ec] = co_await timer.async_wait(kUseTuple);
  reg.Reset();
  // A context that ends after the timer has already fired leaves the result true.
  co_return !ec;
}

Ticker::Ticker(const Executor& ex, Duration period)
    : timer_(ex), period_(period), next_(std::chrono::steady_clock::now() + period) {}

Awaitable<bool> Ticker::Next() {
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(kUseTuple);
  if (ec) co_return false;
  // Counts from the planned time, not from now, so the caller's own work between ticks adds no
  // drift.
  next_ += period_;
  // After a long stall, skip missed ticks instead of firing them back to back.
  auto now = std::chrono::steady_clock::now();
  // With a period of 10, a tick due at 100 but handled at 135 makes next_ 110, which has passed,
  // so it becomes 145.
  if (next_ < now) next_ = now + period_;
  co_return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = std::chrono::steady_clock::now() + period;
}

// ---------------------------------------------------------------- clocks

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  Awaitable<bool> SleepUntil(TimePoint t) override {
    asio::system_timer timer(co_await asio::this_coro::executor, t);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    co_return !ec;
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// Owned by both the waiting coroutine and the list, so the event outlives whichever lets go first.
struct FakeClock::Sleeper {
  TimePoint until;
  Event woken;
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Awaitable<bool> FakeClock::SleepUntil(TimePoint t) {
  auto s = std::make_shared<Sleeper>();
  s->until = t;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so no time change can slip in between and miss
    // this sleeper.
    if (t <= now_) co_return true;
    sleepers_.push_back(s);
  }
  bool ok = co_await s->woken.Wait();
  if (!ok) {
    std::lock_guard lock(mu_);
    // Finds nothing if WakeDue has already taken the sleeper out.
    std::erase(sleepers_, s);
  }
  co_return ok;
}

void FakeClock::Advance(std::chrono::system_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  WakeDue();
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  WakeDue();
}

// Takes mu_ itself, so callers must have released it.
void FakeClock::WakeDue() {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    // Sleepers still waiting move to the front. One whose time equals now_ is due, matching the
    // test in SleepUntil.
    auto it = std::partition(sleepers_.begin(), sleepers_.end(), [&](const auto& s) { return s->until > now_; });
    due.assign(it, sleepers_.end());
    sleepers_.erase(it, sleepers_.end());
  }
  // Set runs without the lock, so whatever it resumes may call the clock again.
  for (auto& s : due) s->woken.Set();
}

// A sleeper leaves this count once it is due, before its coroutine resumes.
std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace brindlow
