// Context: cancellation with a cause, deadlines and request-scoped values, shared
// by a tree of tasks. Cancelling a context cancels every context below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/error.h"
#include "base/event.h"

namespace brindlow {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Key of a context value; one static instance per kind of value.
template <class V>
struct ContextKey {
  const char* name;
};

class Context : public std::enable_shared_from_this<Context> {
  struct Private {};

 public:
  Context(Private, ContextPtr parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Undoes an OnCancel registration when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // Cancelled with "context deadline exceeded" when the deadline passes (timer on ex).
  static ContextPtr WithDeadline(const ContextPtr& parent, std::chrono::steady_clock::time_point deadline,
                                 const Executor& ex);
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::steady_clock::duration d, const Executor& ex);
  template <class V>
  static ContextPtr WithValue(const ContextPtr& parent, const ContextKey<V>& key, std::shared_ptr<V> value);

  // Cancels this context and all below it. The first call wins; `cause` defaults to Err().
  // Safe from any thread.
  void Cancel(Error cause = {});
  bool Done() const;
  // "context canceled" (kind kCanceled) or "context deadline exceeded"; no error while live.
  Error Err() const;
  // The cause given to Cancel, or Err() when none was given.
  Error Cause() const;

  // Runs fn once when the context is cancelled (at once, on this thread, when it already is).
  // fn runs on the cancelling thread and must only post work or set flags.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn);

  // Completes when the context is cancelled; returns false when the wait itself was cancelled.
  Awaitable<bool> Wait();
  Event& DoneEvent() { return done_; }

  template <class V>
  std::shared_ptr<V> Value(const ContextKey<V>& key) const;

 private:
  void Unregister(std::uint64_t id);
  void CancelWith(Error err, Error cause);

  ContextPtr parent_;
  Registration parent_reg_;
  Event done_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  Error err_;
  Error cause_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  const void* value_key_ = nullptr;
  std::shared_ptr<void> value_;
};

template <class V>
ContextPtr Context::WithValue(const ContextPtr& parent, const ContextKey<V>& key, std::shared_ptr<V> value) {
  auto ctx = WithCancel(parent);
  ctx->value_key_ = &key;
  ctx->value_ = std::move(value);
  return ctx;
}

template <class V>
std::shared_ptr<V> Context::Value(const ContextKey<V>& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->value_key_ == &key) return std::static_pointer_cast<V>(c->value_);
  }
  return nullptr;
}

// Free-function spellings used across the code base.
inline ContextPtr Background() { return Context::Background(); }
inline ContextPtr WithCancel(const ContextPtr& parent) { return Context::WithCancel(parent); }

}  // namespace brindlow
