// A parked asynchronous operation: its handler and cancellation slot. Shared by the
// event and the channel, which complete waiters from any thread.
#pragma once

#include <cstdint>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/system_executor.hpp>

#include "base/asio.h"

namespace brindlow::detail {

template <class Signature>
struct Waiter {
  std::uint64_t id = 0;
  asio::any_completion_handler<Signature> handler;
  asio::cancellation_slot slot;
  Executor ex;  // where the handler resumes
};

// The executor a handler resumes on (the system executor when it names none).
template <class Handler>
Executor ExecutorOf(const Handler& h) {
  return Executor(asio::get_associated_executor(h, asio::system_executor()));
}

// Resumes the waiter on its own executor. The slot is cleared there, on the thread
// that owns it, before the handler runs; never inline, so it is safe under a lock.
template <class Signature, class... Args>
void CompleteWaiter(Waiter<Signature> w, Args... args) {
  auto ex = w.ex;
  asio::post(ex, [w = std::move(w), ... args = std::move(args)]() mutable {
    if (w.slot.is_connected()) w.slot.clear();
    auto handler_ex = asio::get_associated_executor(w.handler, w.ex);
    asio::dispatch(handler_ex, [h = std::move(w.handler), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  });
}

}  // namespace brindlow::detail
