// A channel with a capacity (0 = hand-over), close, and select-style waits:
// `co_await (a.Receive() || b.Receive() || ctx->Wait())` with Asio's awaitable
// operators waits for whichever is first and cancels the others. Safe from any
// thread; waiters resume on their own executors.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "base/waiter.h"

namespace brindlow {

Error ChannelClosedError();

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : impl_(std::make_shared<Impl>()) { impl_->capacity = capacity; }
  Channel(const Executor&, std::size_t capacity) : Channel(capacity) {}

  // Waits until the value is taken (capacity 0) or buffered. Errors: closed, cancelled.
  Awaitable<Error> Send(T v) {
    auto [ec] = co_await async_send(std::move(v), kUseTuple);
    co_return Translate(ec);
  }
  // Waits for a value. After Close, buffered values are still delivered, then the closed error.
  Awaitable<Result<T>> Receive() {
    auto [ec, v] = co_await async_receive(kUseTuple);
    if (ec) co_return Translate(ec);
    co_return std::move(*v);
  }
  bool TrySend(T v) {
    std::lock_guard lock(impl_->mu);
    return impl_->TrySendLocked(v);
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(impl_->mu);
    return impl_->TryReceiveLocked();
  }
  // Wakes every waiter; sends fail from now on. Safe from any thread.
  void Close() {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& s : impl_->senders) detail::CompleteWaiter(std::move(s.w), ClosedCode());
    impl_->senders.clear();
    for (auto& r : impl_->receivers) detail::CompleteWaiter(std::move(r), ClosedCode(), std::optional<T>());
    impl_->receivers.clear();
  }
  bool IsOpen() const {
    std::lock_guard lock(impl_->mu);
    return !impl_->closed;
  }
  std::size_t Buffered() const {
    std::lock_guard lock(impl_->mu);
    return impl_->buf.size();
  }

  template <class Token>
  auto async_send(T v, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [impl = impl_](auto handler, T value) {
          auto ex = detail::ExecutorOf(handler);
          Impl::AddSender(impl, std::move(value), asio::any_completion_handler<void(ErrorCode)>(std::move(handler)),
                          std::move(ex));
        },
        token, std::move(v));
  }
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::optional<T>)>(
        [impl = impl_](auto handler) {
          auto ex = detail::ExecutorOf(handler);
          Impl::AddReceiver(impl, asio::any_completion_handler<void(ErrorCode, std::optional<T>)>(std::move(handler)),
                            std::move(ex));
        },
        token);
  }

 private:
  // The closed state travels as shut_down inside completions.
  static ErrorCode ClosedCode() { return asio::error::shut_down; }
  static Error Translate(const ErrorCode& ec) {
    if (!ec) return {};
    if (ec == asio::error::shut_down) return ChannelClosedError();
    return Error::FromCode(ec);
  }

  using SendW = detail::Waiter<void(ErrorCode)>;
  using RecvW = detail::Waiter<void(ErrorCode, std::optional<T>)>;
  struct PendingSend {
    SendW w;
    T value;
  };

  struct Impl {
    mutable std::mutex mu;
    std::size_t capacity = 0;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::deque<T> buf;
    std::list<PendingSend> senders;  // waiting because the buffer is full (or capacity 0)
    std::list<RecvW> receivers;      // waiting because nothing is buffered

    bool TrySendLocked(T& v) {
      if (closed) return false;
      if (!receivers.empty()) {
        detail::CompleteWaiter(std::move(receivers.front()), ErrorCode{}, std::optional<T>(std::move(v)));
        receivers.pop_front();
        return true;
      }
      if (buf.size() < capacity) {
        buf.push_back(std::move(v));
        return true;
      }
      return false;
    }

    std::optional<T> TryReceiveLocked() {
      if (!buf.empty()) {
        std::optional<T> v(std::move(buf.front()));
        buf.pop_front();
        if (!senders.empty()) {  // room again: the oldest waiting sender moves in
          buf.push_back(std::move(senders.front().value));
          detail::CompleteWaiter(std::move(senders.front().w), ErrorCode{});
          senders.pop_front();
        }
        return v;
      }
      if (!senders.empty()) {  // hand-over
        std::optional<T> v(std::move(senders.front().value));
        detail::CompleteWaiter(std::move(senders.front().w), ErrorCode{});
        senders.pop_front();
        return v;
      }
      return std::nullopt;
    }

    template <class List>
    static void AssignCancel(const std::shared_ptr<Impl>& self, asio::cancellation_slot& slot, std::uint64_t id,
                             List Impl::*list) {
      if (!slot.is_connected()) return;
      slot.assign([weak = std::weak_ptr<Impl>(self), id, list](asio::cancellation_type) {
        auto impl = weak.lock();
        if (!impl) return;
        std::lock_guard lk(impl->mu);
        auto& l = (*impl).*list;
        for (auto it = l.begin(); it != l.end(); ++it) {
          if constexpr (std::is_same_v<List, std::list<PendingSend>>) {
            if (it->w.id != id) continue;
            detail::CompleteWaiter(std::move(it->w), ErrorCode(asio::error::operation_aborted));
          } else {
            if (it->id != id) continue;
            detail::CompleteWaiter(std::move(*it), ErrorCode(asio::error::operation_aborted), std::optional<T>());
          }
          l.erase(it);
          return;
        }
      });
    }

    static void AddSender(const std::shared_ptr<Impl>& self, T v, asio::any_completion_handler<void(ErrorCode)> h,
                          Executor ex) {
      auto slot = asio::get_associated_cancellation_slot(h);
      std::lock_guard lock(self->mu);
      if (self->closed) {
        detail::CompleteWaiter(SendW{0, std::move(h), {}, ex}, ClosedCode());
        return;
      }
      if (self->TrySendLocked(v)) {
        detail::CompleteWaiter(SendW{0, std::move(h), {}, ex}, ErrorCode{});
        return;
      }
      const auto id = self->next_id++;
      AssignCancel(self, slot, id, &Impl::senders);
      self->senders.push_back(PendingSend{SendW{id, std::move(h), slot, ex}, std::move(v)});
    }

    static void AddReceiver(const std::shared_ptr<Impl>& self,
                            asio::any_completion_handler<void(ErrorCode, std::optional<T>)> h, Executor ex) {
      auto slot = asio::get_associated_cancellation_slot(h);
      std::lock_guard lock(self->mu);
      if (auto v = self->TryReceiveLocked()) {
        detail::CompleteWaiter(RecvW{0, std::move(h), {}, ex}, ErrorCode{}, std::move(v));
        return;
      }
      if (self->closed) {
        detail::CompleteWaiter(RecvW{0, std::move(h), {}, ex}, ClosedCode(), std::optional<T>());
        return;
      }
      const auto id = self->next_id++;
      AssignCancel(self, slot, id, &Impl::receivers);
      self->receivers.push_back(RecvW{id, std::move(h), slot, ex});
    }
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlow
