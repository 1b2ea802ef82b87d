/*
 * Lets coroutines wait on a one-shot flag held in a shared EventState, whose mutex guards both
 * flags and the list of parked waiters. A wait wraps that state in an EventCase and passes it to
 * AsyncSelect; Set and the destructor finish parked cases through WakeAllLocked. Each wait keeps
 * its own shared_ptr to the state, so it may outlast the Event.
 */
#include "base/event.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

namespace brindlow {

namespace detail {

bool EventCase::TryLocked(SelectCore& core, std::size_t index) {
  if (!st_->set && !st_->destroyed) return false;
  core.Claim(index);
  // Set wins when both flags are up: a set event still reports success after destruction.
  result_ = st_->set ? Error{} : Error::FromCode(asio::error::operation_aborted);
  return true;
}

void EventCase::RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) {
  st_->waiters.push_back({core, index, this});
}

void EventCase::UnregisterLocked(const SelectCore* core) {
  // Drops all entries of this core, even if it parked here under several indexes.
  st_->waiters.remove_if([core](const EventState::Parked& p) { return p.core.get() == core; });
}

// Completes every parked waiter with `result` (each one whose select is still open).
void WakeAllLocked(EventState& st, const Error& result) {
  for (auto& p : st.waiters) {
    if (!p.core->Claim(p.index)) continue;
    // Stored before Finish, because the resumed coroutine reads it through TakeResult.
    p.c->result_ = result;
    SelectCore::Finish(std::move(p.core));
  }
  st.waiters.clear();
}

namespace {

Awaitable<bool> WaitOn(std::shared_ptr<EventState> st) {
  EventCase c(st);
  const std::array<SelectCase*, 1> list{&c};
  auto [ec, index] = co_await AsyncSelect(list, kUseTuple);
  // A cancelled wait shows in ec, a destroyed event in the case's own result.
  co_return !ec && c.TakeResult().ok();
}

Awaitable<void> WaitOnUncancellable(std::shared_ptr<EventState> st) {
  // A cancelled coroutine throws at its next wait; suspend that rule for this one
  // wait and give it no cancellation slot.
  const bool was = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  EventCase c(st);
  const std::array<SelectCase*, 1> list{&c};
  co_await AsyncSelect(list, asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  // The setting is shared with the calling coroutines, so their value is put back.
  co_await asio::this_coro::throw_if_cancelled(was);
}

}  // namespace

}  // namespace detail

Event::Event() : st_(std::make_shared<detail::EventState>()) {}

Event::~Event() {
  std::lock_guard lock(st_->mu);
  st_->destroyed = true;
  detail::WakeAllLocked(*st_, Error::FromCode(asio::error::operation_aborted));
}

void Event::Set() {
  std::lock_guard lock(st_->mu);
  if (st_->set) return;
  st_->set = true;
  detail::WakeAllLocked(*st_, Error{});
}

bool Event::IsSet() const {
  std::lock_guard lock(st_->mu);
  return st_->set;
}

Awaitable<bool> Event::Wait() { return detail::WaitOn(st_); }

Awaitable<void> Event::WaitUncancellable() { return detail::WaitOnUncancellable(st_); }

}  // namespace brindlow
