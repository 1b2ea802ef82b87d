// Context: cancellation with a cause, deadlines and request-scoped values, shared
// by a tree of tasks. Cancelling a context cancels every context below it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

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

namespace detail {
// One OnCancel callback: posted to its executor when the context is cancelled,
// dropped or awaited by its registration's Reset.
class CancelCallback {
 public:
  CancelCallback(Executor ex, std::function<void()> fn) : ex_(std::move(ex)), fn_(std::move(fn)) {}
  // Posts Run to the callback's executor.
  static void Post(std::shared_ptr<CancelCallback> cb);
  // Runs fn unless the registration was reset first.
  void Run();
  // After Reset, fn is not running (unless on this very thread) and will not run.
  void Reset();

 private:
  enum class Stage { kArmed, kRunning, kFinished, kDropped };
  Executor ex_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable finished_;
  Stage stage_ = Stage::kArmed;
  std::thread::id runner_;
};

class ContextDoneCase;
}  // namespace detail

class Context : public std::enable_shared_from_this<Context> {
  struct Private {};

 public:
  Context(Private, ContextPtr parent, const void* value_key, std::shared_ptr<void> value);
  // Waiters of a context that goes away complete with operation_aborted.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Undoes an OnCancel registration when reset or destroyed. Reset waits for the
  // callback when it is already running on another thread (as std::stop_callback
  // does), so what the callback touches may be freed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id, std::shared_ptr<detail::CancelCallback> cb)
        : ctx_(std::move(ctx)), id_(id), cb_(std::move(cb)) {}
    Registration(Registration&& o) noexcept = default;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
    std::shared_ptr<detail::CancelCallback> cb_;
  };

  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // Cancelled with "context deadline exceeded" when the deadline passes (timer on ex).
  // The timer is released as soon as the context ends or goes away.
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

  // Runs fn once on `ex` when the context is cancelled (posted there, also when it
  // already is cancelled): never on the cancelling thread, never inside Cancel.
  [[nodiscard]] Registration OnCancel(const Executor& ex, std::function<void()> fn);

  // Completes when the context is cancelled; false when the wait itself was cancelled
  // or the context went away first. The wait holds no pointer to the context.
  Awaitable<bool> Wait() { return done_.Wait(); }
  Event& DoneEvent() { return done_; }
  // The context's end as a case of Select; its outcome is Err().
  detail::ContextDoneCase DoneCase();

  template <class V>
  std::shared_ptr<V> Value(const ContextKey<V>& key) const;

 private:
  static ContextPtr Make(const ContextPtr& parent, const void* value_key, std::shared_ptr<void> value);
  void Adopt(const ContextPtr& child);
  void Unregister(std::uint64_t id);
  void CancelWith(Error err, Error cause);
  void StopTimer();

  const ContextPtr parent_;
  std::uint64_t id_in_parent_ = 0;
  const void* const value_key_;
  const std::shared_ptr<void> value_;
  Event done_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  Error err_;
  Error cause_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Context>> children_;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::CancelCallback>> callbacks_;
  // Cancels the deadline timer on its executor (WithDeadline only); called once,
  // when the context ends or goes away, so the timer does not outlive its use.
  std::function<void()> release_timer_;
};

namespace detail {
class ContextDoneCase final : public SelectCase {
 public:
  using result_type = Error;
  explicit ContextDoneCase(ContextPtr ctx) : ctx_(std::move(ctx)), done_(ctx_->DoneEvent().SetCase()) {}
  ContextDoneCase(ContextDoneCase&&) = default;
  std::mutex& Mutex() override { return done_.Mutex(); }
  bool TryLocked(SelectCore& core, std::size_t index) override { return done_.TryLocked(core, index); }
  void RegisterLocked(const std::shared_ptr<SelectCore>& core, std::size_t index) override {
    done_.RegisterLocked(core, index);
  }
  void UnregisterLocked(const SelectCore* core) override { done_.UnregisterLocked(core); }
  Error TakeResult() {
    auto r = done_.TakeResult();
    return r ? r : ctx_->Err();
  }

 private:
  ContextPtr ctx_;
  EventCase done_;
};
}  // namespace detail

inline detail::ContextDoneCase Context::DoneCase() { return detail::ContextDoneCase(shared_from_this()); }

template <class V>
ContextPtr Context::WithValue(const ContextPtr& parent, const ContextKey<V>& key, std::shared_ptr<V> value) {
  return Make(parent, &key, std::move(value));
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
