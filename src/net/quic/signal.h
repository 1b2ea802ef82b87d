// Wakes every coroutine waiting for a change of state (stream credit, a new stream, the
// end of the handshake). A waiter checks the state again after every wake-up; a waiter
// whose own coroutine is cancelled gets false.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"

namespace brindlow::net::quic::detail {

class Signal {
 public:
  explicit Signal(const asio::io_context::executor_type& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void NotifyAll() { timer_.cancel(); }
  // False when the waiting coroutine was cancelled.
  Awaitable<bool> Wait() {
    co_await timer_.async_wait(kUseTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace brindlow::net::quic::detail
