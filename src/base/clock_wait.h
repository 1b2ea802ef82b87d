// A wait on the injectable clock that can also be woken through a channel, as one
// select: either the time comes or a value is taken from the channel, never both.
// (Racing a sleep against a receive with the awaitable `||` could take a value and
// drop it when both finish in the same turn.)
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>

#include "base/channel.h"
#include "base/event.h"
#include "base/select.h"
#include "base/time.h"

namespace brindlow {

// A clock's sleep as a case of Select: RingCase proceeds once the clock has reached
// `at`. The sleep runs as a task of its own on ex and ends when the alarm goes away;
// the clock must outlive it.
class ClockAlarm {
 public:
  ClockAlarm(const Executor& ex, Clock& clock, Clock::TimePoint at);
  ~ClockAlarm();
  ClockAlarm(const ClockAlarm&) = delete;
  ClockAlarm& operator=(const ClockAlarm&) = delete;

  detail::EventCase RingCase() const { return st_->rang.SetCase(); }

 private:
  struct State {
    Event rang;
    asio::cancellation_signal stop;
    std::atomic<bool> stopped{false};
  };
  static Awaitable<void> SleepThenRing(Clock& clock, Clock::TimePoint at, std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Waits until the clock reaches `until` or a value can be taken from ch. Returns
// nullopt when the time came first, otherwise what the receive gave (a value, or the
// closed error). A value is taken from ch only when it is returned here. Cancelling
// the awaiting coroutine ends the wait with operation_aborted (thrown).
template <class T>
Awaitable<std::optional<Result<T>>> SleepUntilOrReceive(Clock& clock, Clock::TimePoint until, Channel<T>& ch) {
  ClockAlarm alarm(co_await asio::this_coro::executor, clock, until);
  auto woke = co_await Select(alarm.RingCase(), ch.ReceiveCase());
  if (woke.index() == 0) {
    // Only a destroyed event rings with an error, and the alarm owns it.
    co_return std::nullopt;
  }
  co_return std::move(std::get<1>(woke));
}

}  // namespace brindlow
