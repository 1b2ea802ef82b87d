#include "base/clock_wait.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace brindlow {

ClockAlarm::ClockAlarm(const Executor& ex, Clock& clock, Clock::TimePoint at) : st_(std::make_shared<State>()) {
  auto on_end = [st = st_, ex](std::exception_ptr) mutable {
    // The sleep's coroutine still uses the stop signal until it has fully unwound,
    // after this handler: let go of the state only then.
    asio::post(ex, [st = std::move(st)] {});
  };
  asio::co_spawn(ex, SleepThenRing(clock, at, st_), asio::bind_cancellation_slot(st_->stop.slot(), std::move(on_end)));
}

ClockAlarm::~ClockAlarm() {
  // The sleep may not have started yet, in which case the signal reaches nobody.
  st_->stopped = true;
  st_->stop.emit(asio::cancellation_type::terminal);
}

Awaitable<void> ClockAlarm::SleepThenRing(Clock& clock, Clock::TimePoint at, std::shared_ptr<State> st) {
  if (st->stopped) co_return;
  const bool slept = co_await clock.SleepUntil(at);
  if (slept) st->rang.Set();
}

}  // namespace brindlow
