// A one-shot signal that any thread may set and coroutines may await.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>

#include "base/asio.h"
#include "base/waiter.h"

namespace brindlow {

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later waits complete at once. Safe from any thread.
  void Set();
  bool IsSet() const;

  // Completes with no error once set, or with operation_aborted when the waiting
  // operation is cancelled through its cancellation slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [impl = impl_](auto handler) {
          auto ex = detail::ExecutorOf(handler);
          Impl::Add(impl, asio::any_completion_handler<void(ErrorCode)>(std::move(handler)), std::move(ex));
        },
        token);
  }

  // Waits until set; returns false when the wait was cancelled instead.
  Awaitable<bool> Wait();
  // Waits until set, even in a coroutine that is being cancelled: owners use it to
  // await what they stopped.
  Awaitable<void> WaitUncancellable();

 private:
  using W = detail::Waiter<void(ErrorCode)>;
  struct Impl {
    mutable std::mutex mu;
    bool set = false;
    std::uint64_t next_id = 1;
    std::list<W> waiters;
    static void Add(const std::shared_ptr<Impl>& self, asio::any_completion_handler<void(ErrorCode)> h, Executor ex);
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlow
