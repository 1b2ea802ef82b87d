// Time helpers: cancellable sleep, ticker, time-outs, and the injectable clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace brindlow {

using Duration = std::chrono::steady_clock::duration;

// The error of an operation that lost against with_timeout's timer.
Error TimeoutError();

// Sleeps for d; returns false when the sleep was cancelled (through the awaiting
// coroutine's cancellation or the context).
Awaitable<bool> Sleep(Duration d);
Awaitable<bool> Sleep(ContextPtr ctx, Duration d);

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

template <class R>
R FromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return Error::FromCode(e.code());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

// An operation racing a stop (a timer or a context). The operation runs as its own
// coroutine so that the race can be decided without it: when the stop wins, the
// operation is told to cancel and left to end on its own, with nothing of the
// caller's to touch. Everything here runs on the caller's executor.
template <class R>
class Race {
 public:
  // The operation's outcome; ignored once the race is decided.
  void Finish(R r) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_.emplace(std::move(r));
    }
    decided_.Set();
  }
  // The stop won: the result is `err` and the operation is cancelled.
  void Stop(Error err) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_.emplace(std::move(err));
    }
    op_cancel_.emit(asio::cancellation_type::terminal);
    decided_.Set();
  }
  asio::cancellation_slot OpSlot() { return op_cancel_.slot(); }
  bool Decided() {
    std::lock_guard lock(mu_);
    return outcome_.has_value();
  }
  void CancelOp() { op_cancel_.emit(asio::cancellation_type::terminal); }

  // Waits for the decision. A cancelled caller ends the race with operation_aborted.
  static Awaitable<R> Outcome(std::shared_ptr<Race> race) {
    // A named result, not `if (!co_await ...)`: GCC 12 miscompiles that form in a
    // coroutine resumed after a cancellation.
    const bool decided = co_await race->decided_.Wait();
    if (!decided) race->Stop(Error::FromCode(asio::error::operation_aborted));
    std::lock_guard lock(race->mu_);
    co_return std::move(*race->outcome_);
  }

 private:
  std::mutex mu_;
  std::optional<R> outcome_;
  asio::cancellation_signal op_cancel_;
  Event decided_;
};

// Every operand of a co_await is a named local here: GCC 12 mishandles temporaries
// that live across a co_await.
template <class T, class R>
Awaitable<void> RunRacer(Awaitable<T> op, std::shared_ptr<Race<R>> race) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    race->Finish(R{});
  } else {
    T value = co_await std::move(op);
    R result(std::move(value));
    race->Finish(std::move(result));
  }
}

template <class T, class R>
void SpawnRacer(const Executor& ex, Awaitable<T> op, const std::shared_ptr<Race<R>>& race) {
  auto on_end = [race, ex](std::exception_ptr ep) mutable {
    if (ep) race->Finish(FromException<R>(ep));
    // The racer's coroutine still uses the cancellation signal inside the race until
    // it has fully unwound, after this handler: let go of the race only then.
    asio::post(ex, [race = std::move(race)] {});
  };
  // Spawned from a fresh handler, not from inside the awaiting coroutine.
  asio::post(ex, [ex, racer = RunRacer(std::move(op), race), race, on_end = std::move(on_end)]() mutable {
    asio::co_spawn(ex, std::move(racer), asio::bind_cancellation_slot(race->OpSlot(), std::move(on_end)));
    // A race decided before the racer started: the emit found nothing to cancel.
    if (race->Decided()) race->CancelOp();
  });
}

}  // namespace detail

// Races op against a timer of duration d. The result is the operation's (one
// Result: a Result-returning op is not wrapped again; void gives Error), or
// TimeoutError() (kind kTimeout) when the time runs out first. Then the op is
// cancelled and with_timeout returns at once, without waiting for it: an operation
// that cannot be cancelled (a name lookup in a thread) finishes later, alone. So op
// must own what it uses (parameters by value), as every coroutine should.
template <class T>
Awaitable<FlatResult<T>> with_timeout(Awaitable<T> op, Duration d) {
  using R = FlatResult<T>;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<R>>();
  detail::SpawnRacer(ex, std::move(op), race);
  asio::steady_timer timer(ex, d);  // cancelled by its destruction when op wins
  timer.async_wait([race](ErrorCode ec) {
    if (!ec) race->Stop(TimeoutError());
  });
  co_return co_await detail::Race<R>::Outcome(race);
}

// Runs op until it finishes or ctx is cancelled; then the op is cancelled (and not
// waited for, as in with_timeout) and the result is the context's error.
template <class T>
Awaitable<FlatResult<T>> WithContext(ContextPtr ctx, Awaitable<T> op) {
  using R = FlatResult<T>;
  if (ctx->Done()) co_return ctx->Err();
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<R>>();
  detail::SpawnRacer(ex, std::move(op), race);
  auto reg = ctx->OnCancel(ex, [race, weak = std::weak_ptr<Context>(ctx)] {
    auto c = weak.lock();
    race->Stop(c ? c->Err() : Error::FromCode(asio::error::operation_aborted));
  });
  co_return co_await detail::Race<R>::Outcome(race);
}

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
