// Select: waits on several cases (channel sends and receives, events, a context's
// end) and lets exactly one of them proceed, as Go's select does:
//
//   auto r = co_await Select(jobs.ReceiveCase(), results.SendCase(v), ctx->DoneCase());
//   switch (r.index()) { case 0: use std::get<0>(r) ...; }
//
// The value is a variant indexed by case: Result<T> for a receive, Error for a send,
// the context's error for DoneCase, Error for an event. A case that did not win has
// no effect at all: no value is taken from its channel, none is put in. When several
// cases are ready at once, the one tried first is chosen at random, so no case can
// starve the others. Cancelling the awaiting coroutine ends the select with
// operation_aborted (thrown, as every Asio operation awaited with use_awaitable).
//
// How: each select has one claim. A queue that wants to complete a parked case
// claims the select first, and only the winner of the claim moves a value; a parked
// case whose select was already claimed elsewhere is dropped unused.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio.h"

namespace brindlow {
namespace detail {

class SelectCore;

// One case of a select as the select machinery sees it. The *Locked calls run with
// Mutex() held. A case lives in the awaiting coroutine's frame until the select has
// completed and has been removed from every queue.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual std::mutex& Mutex() = 0;
  // Proceeds at once when the case is ready: claims `core` for `index` and records
  // the outcome in the case. Only called while the select is not parked anywhere,
  // so the claim cannot be lost.
  virtual bool TryLocked(SelectCore& core, std::size_t index) = 0;
  // Parks the case in its queue.
  virtual void RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) = 0;
  // Removes whatever `core` still has parked in this case's queue.
  virtual void UnregisterLocked(const SelectCore* core) = 0;
};

using SelectHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

// What one pending select shares with every queue it is parked in.
class SelectCore {
 public:
  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  static constexpr std::size_t kCancelled = static_cast<std::size_t>(-2);

  SelectCore(std::span<SelectCase* const> cases, SelectHandler handler, Executor ex)
      : cases_(cases), handler_(std::move(handler)), ex_(std::move(ex)) {}

  // The first claim wins, every later one fails. A queue claims before it moves a value.
  bool Claim(std::size_t index) {
    std::size_t expected = kNobody;
    return winner_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Completes the select on its executor (never inline, so queues call it under their
  // lock): the select leaves every queue, then the awaiting coroutine resumes.
  static void Finish(std::shared_ptr<SelectCore> core, ErrorCode ec = {});

 private:
  friend void StartSelect(std::span<SelectCase* const>, SelectHandler, Executor, asio::cancellation_slot);
  std::atomic<std::size_t> winner_{kNobody};
  std::span<SelectCase* const> cases_;
  SelectHandler handler_;
  Executor ex_;
  asio::cancellation_slot slot_;
};

// Tries the cases from a random one on and completes at once when one is ready;
// otherwise parks all of them until one proceeds or the select is cancelled.
void StartSelect(std::span<SelectCase* const> cases, SelectHandler handler, Executor ex,
                 asio::cancellation_slot slot);

// The asynchronous operation under Select: completes with (error, index of the case
// that proceeded). The cases must stay alive until it completes.
template <class Token>
auto AsyncSelect(std::span<SelectCase* const> cases, Token&& token) {
  auto init = [cases](auto handler) {
    Executor ex(asio::get_associated_executor(handler, asio::system_executor()));
    auto slot = asio::get_associated_cancellation_slot(handler);
    StartSelect(cases, SelectHandler(std::move(handler)), std::move(ex), slot);
  };
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(std::move(init), token);
}

template <class V, class... Cases, std::size_t... I>
V PickOutcome(std::size_t index, std::index_sequence<I...>, Cases&... cases) {
  std::optional<V> out;
  ((I == index ? (void)out.emplace(std::in_place_index<I>, cases.TakeResult()) : void()), ...);
  return std::move(*out);
}

}  // namespace detail

inline constexpr std::size_t kMaxSelectCases = 16;

template <class... Cases>
Awaitable<std::variant<typename Cases::result_type...>> Select(Cases... cases) {
  static_assert(sizeof...(Cases) >= 1 && sizeof...(Cases) <= kMaxSelectCases);
  using V = std::variant<typename Cases::result_type...>;
  const std::array<detail::SelectCase*, sizeof...(Cases)> list{&cases...};
  auto [ec, index] = co_await detail::AsyncSelect(std::span<detail::SelectCase* const>(list), kUseTuple);
  if (ec) throw boost::system::system_error(ec);
  co_return detail::PickOutcome<V>(index, std::index_sequence_for<Cases...>{}, cases...);
}

}  // namespace brindlow
