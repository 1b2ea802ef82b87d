#include "base/event.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

namespace brindlow {

Event::Event() : impl_(std::make_shared<Impl>()) {}

void Event::Impl::Add(const std::shared_ptr<Impl>& self, asio::any_completion_handler<void(ErrorCode)> h,
                      Executor ex) {
  auto slot = asio::get_associated_cancellation_slot(h);
  std::lock_guard lock(self->mu);
  if (self->set) {
    detail::CompleteWaiter(W{0, std::move(h), {}, ex}, ErrorCode{});
    return;
  }
  const auto id = self->next_id++;
  // Assigned under the lock so that Set() on another thread cannot complete the
  // waiter before its cancellation handler exists.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Impl>(self), id](asio::cancellation_type) {
      auto impl = weak.lock();
      if (!impl) return;
      std::lock_guard lk(impl->mu);
      for (auto it = impl->waiters.begin(); it != impl->waiters.end(); ++it) {
        if (it->id == id) {
          detail::CompleteWaiter(std::move(*it), ErrorCode(asio::error::operation_aborted));
          impl->waiters.erase(it);
          return;
        }
      }
    });
  }
  self->waiters.push_back(W{id, std::move(h), slot, ex});
}

void Event::Set() {
  std::lock_guard lock(impl_->mu);
  if (impl_->set) return;
  impl_->set = true;
  for (auto& w : impl_->waiters) detail::CompleteWaiter(std::move(w), ErrorCode{});
  impl_->waiters.clear();
}

bool Event::IsSet() const {
  std::lock_guard lock(impl_->mu);
  return impl_->set;
}

Awaitable<bool> Event::Wait() {
  auto [ec] = co_await async_wait(kUseTuple);
  co_return !ec;
}

Awaitable<void> Event::WaitUncancellable() {
  // A cancelled coroutine throws at its next wait; suspend that rule for this one
  // wait and give it no cancellation slot.
  const bool was = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  co_await asio::this_coro::throw_if_cancelled(was);
}

}  // namespace brindlow
