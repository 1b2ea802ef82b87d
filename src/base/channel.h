// A channel with a capacity (0 = hand-over) and close. Send and Receive wait; TrySend
// and TryReceive never do. To wait on several channels at once, use Select
// (base/select.h) with ReceiveCase()/SendCase(): exactly one case proceeds, and the
// others leave their channels untouched. Safe from any thread; waiters resume on
// their own executors.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "base/select.h"

namespace brindlow {

Error ChannelClosedError();

template <class T>
class Channel;

namespace detail {

template <class T>
class ReceiveCase;
template <class T>
class SendCase;

inline Error AbortedError() { return Error::FromCode(asio::error::operation_aborted); }

template <class T>
struct ChannelState {
  std::mutex mu;
  std::size_t capacity = 0;
  bool closed = false;
  Error end;  // what operations on a closed channel report
  std::deque<T> buf;
  struct ParkedReceive {
    std::shared_ptr<SelectCore> core;
    std::size_t index;
    ReceiveCase<T>* c;
  };
  struct ParkedSend {
    std::shared_ptr<SelectCore> core;
    std::size_t index;
    SendCase<T>* c;
  };
  std::list<ParkedReceive> receivers;  // waiting because nothing is buffered
  std::list<ParkedSend> senders;       // waiting because the buffer is full (or capacity 0)

  // Hands v to a parked receiver or buffers it; v is left alone on failure.
  bool TrySendLocked(T& v);
  // Takes a buffered value (letting the oldest parked sender in) or a parked sender's.
  std::optional<T> TryReceiveLocked();
  // Ends every parked operation with `err`; later operations fail with it too.
  void EndLocked(Error err);
};

// A select case that receives one value. Outcome: the value, the closed error once
// the channel is closed and drained, or operation_aborted when it was destroyed.
template <class T>
class ReceiveCase final : public SelectCase {
 public:
  using result_type = Result<T>;
  explicit ReceiveCase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  ReceiveCase(ReceiveCase&&) = default;

  std::mutex& Mutex() override { return st_->mu; }
  bool TryLocked(SelectCore& core, std::size_t index) override {
    if (auto v = st_->TryReceiveLocked()) {
      core.Claim(index);
      result_.emplace(std::move(*v));
    } else if (st_->closed) {
      core.Claim(index);
      result_.emplace(st_->end);
    } else {
      return false;
    }
    return true;
  }
  void RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) override {
    st_->receivers.push_back({core, index, this});
  }
  void UnregisterLocked(const SelectCore* core) override {
    st_->receivers.remove_if([core](const auto& p) { return p.core.get() == core; });
  }
  Result<T> TakeResult() { return std::move(*result_); }

 private:
  friend struct ChannelState<T>;
  std::shared_ptr<ChannelState<T>> st_;
  std::optional<Result<T>> result_;
};

// A select case that sends one value. Outcome: no error once the value is taken or
// buffered, the closed error, or operation_aborted when the channel was destroyed.
// When the case does not win, the value is simply dropped with the case.
template <class T>
class SendCase final : public SelectCase {
 public:
  using result_type = Error;
  SendCase(std::shared_ptr<ChannelState<T>> st, T v) : st_(std::move(st)), value_(std::move(v)) {}
  SendCase(SendCase&&) = default;

  std::mutex& Mutex() override { return st_->mu; }
  bool TryLocked(SelectCore& core, std::size_t index) override {
    if (st_->closed) {
      result_ = st_->end;
    } else if (!st_->TrySendLocked(value_)) {
      return false;
    }
    core.Claim(index);
    return true;
  }
  void RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) override {
    st_->senders.push_back({core, index, this});
  }
  void UnregisterLocked(const SelectCore* core) override {
    st_->senders.remove_if([core](const auto& p) { return p.core.get() == core; });
  }
  Error TakeResult() { return std::move(result_); }

 private:
  friend struct ChannelState<T>;
  std::shared_ptr<ChannelState<T>> st_;
  T value_;
  Error result_;
};

template <class T>
bool ChannelState<T>::TrySendLocked(T& v) {
  if (closed) return false;
  while (!receivers.empty()) {
    auto p = std::move(receivers.front());
    receivers.pop_front();
    if (!p.core->Claim(p.index)) continue;  // its select proceeded elsewhere
    p.c->result_.emplace(std::move(v));
    SelectCore::Finish(std::move(p.core));
    return true;
  }
  if (buf.size() < capacity) {
    buf.push_back(std::move(v));
    return true;
  }
  return false;
}

template <class T>
std::optional<T> ChannelState<T>::TryReceiveLocked() {
  std::optional<T> v;
  if (!buf.empty()) {
    v.emplace(std::move(buf.front()));
    buf.pop_front();
  }
  // With room again (or for a hand-over), the oldest parked sender whose select is
  // still open moves its value in.
  while (!senders.empty()) {
    auto p = std::move(senders.front());
    senders.pop_front();
    if (!p.core->Claim(p.index)) continue;
    if (v) {
      buf.push_back(std::move(p.c->value_));
    } else {
      v.emplace(std::move(p.c->value_));
    }
    p.c->result_ = Error{};
    SelectCore::Finish(std::move(p.core));
    break;
  }
  return v;
}

template <class T>
void ChannelState<T>::EndLocked(Error err) {
  closed = true;
  end = err;
  for (auto& p : receivers) {
    if (!p.core->Claim(p.index)) continue;
    p.c->result_.emplace(err);
    SelectCore::Finish(std::move(p.core));
  }
  receivers.clear();
  for (auto& p : senders) {
    if (!p.core->Claim(p.index)) continue;
    p.c->result_ = err;
    SelectCore::Finish(std::move(p.core));
  }
  senders.clear();
}

}  // namespace detail

template <class T>
class Channel {
  using State = detail::ChannelState<T>;

 public:
  explicit Channel(std::size_t capacity) : st_(std::make_shared<State>()) { st_->capacity = capacity; }
  Channel(const Executor&, std::size_t capacity) : Channel(capacity) {}
  // Whatever still waits on the channel completes with operation_aborted.
  ~Channel() {
    std::lock_guard lock(st_->mu);
    st_->EndLocked(detail::AbortedError());
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until the value is taken (capacity 0) or buffered. Errors: closed, cancelled.
  // The returned operation holds no pointer to this object.
  Awaitable<Error> Send(T v) { return SendOn(st_, std::move(v)); }
  // Waits for a value. After Close, buffered values are still delivered, then the closed error.
  Awaitable<Result<T>> Receive() { return ReceiveOn(st_); }
  bool TrySend(T v) {
    std::lock_guard lock(st_->mu);
    return st_->TrySendLocked(v);
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(st_->mu);
    return st_->TryReceiveLocked();
  }
  // Wakes every waiter with the closed error; sends fail from now on, receives once
  // the buffer is drained. Safe from any thread.
  void Close() {
    std::lock_guard lock(st_->mu);
    if (!st_->closed) st_->EndLocked(ChannelClosedError());
  }
  bool IsOpen() const {
    std::lock_guard lock(st_->mu);
    return !st_->closed;
  }
  std::size_t Buffered() const {
    std::lock_guard lock(st_->mu);
    return st_->buf.size();
  }

  // The channel's operations as cases of Select.
  detail::ReceiveCase<T> ReceiveCase() const { return detail::ReceiveCase<T>(st_); }
  detail::SendCase<T> SendCase(T v) const { return detail::SendCase<T>(st_, std::move(v)); }

 private:
  static Awaitable<Error> SendOn(std::shared_ptr<State> st, T v) {
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return st->end;
      if (st->TrySendLocked(v)) co_return Error{};
    }
    detail::SendCase<T> c(st, std::move(v));
    const std::array<detail::SelectCase*, 1> list{&c};
    auto [ec, index] = co_await detail::AsyncSelect(list, kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    co_return c.TakeResult();
  }
  static Awaitable<Result<T>> ReceiveOn(std::shared_ptr<State> st) {
    {
      std::lock_guard lock(st->mu);
      if (auto v = st->TryReceiveLocked()) co_return std::move(*v);
    }
    detail::ReceiveCase<T> c(st);
    const std::array<detail::SelectCase*, 1> list{&c};
    auto [ec, index] = co_await detail::AsyncSelect(list, kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    co_return c.TakeResult();
  }

  std::shared_ptr<State> st_;
};

}  // namespace brindlow
