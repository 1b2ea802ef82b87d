// Time helpers: cancellable sleep, ticker, time-outs, and the injectable clock.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace brindlow {

using Duration = std::chrono::steady_clock::duration;

// The error of an operation that lost against with_timeout's timer.
Error TimeoutError();

// Sleeps for d; returns false when the sleep was cancelled (through the awaiting
// coroutine's cancellation or the context).
Awaitable<bool> Sleep(Duration d);
Awaitable<bool> Sleep(const ContextPtr& ctx, Duration d);

// Fires every period, measured from construction (no drift).
class Ticker {
 public:
  Ticker(const Executor& ex, Duration period);
  // Waits for the next tick; false when cancelled.
  Awaitable<bool> Next();
  void Reset(Duration period);

 private:
  asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

namespace detail {
template <class T>
Result<T> FromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return Error::FromCode(e.code());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}
}  // namespace detail

// Races op against a timer of duration d; the loser is cancelled. The result is
// the operation's value, or TimeoutError() (kind kTimeout).
template <class T>
Awaitable<Result<T>> with_timeout(Awaitable<T> op, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return TimeoutError();
  co_return std::move(std::get<0>(r));
}
Awaitable<Error> with_timeout(Awaitable<void> op, Duration d);
Awaitable<Error> with_timeout(Awaitable<Error> op, Duration d);

// Runs op until it finishes or ctx is cancelled (then the op is cancelled and the
// result is the context's error).
template <class T>
Awaitable<Result<T>> WithContext(const ContextPtr& ctx, Awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx->Done()) co_return ctx->Err();
  auto r = co_await (std::move(op) || ctx->Wait());
  if (r.index() == 1) co_return ctx->Err();
  co_return std::move(std::get<0>(r));
}
Awaitable<Error> WithContext(const ContextPtr& ctx, Awaitable<void> op);

// ---------------------------------------------------------------- clock

// Wall-clock time and sleeps for time rules (log rotation at midnight, update
// checks every six hours), so tests can move time without waiting.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps until t; false when cancelled.
  virtual Awaitable<bool> SleepUntil(TimePoint t) = 0;
};

Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start);
  TimePoint Now() const override;
  Awaitable<bool> SleepUntil(TimePoint t) override;
  // Moves time forward and wakes every sleeper whose time has come.
  void Advance(std::chrono::system_clock::duration d);
  void Set(TimePoint t);
  // Number of sleepers currently waiting (lets a test wait until a task sleeps).
  std::size_t Sleepers() const;

 private:
  struct Sleeper;
  void WakeDue();
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace brindlow
