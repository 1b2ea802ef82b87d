// The network runtime: one thread runs the io_context of every service; a small
// pool runs blocking calls (libcurl, libsecret, files) and hands results back.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace brindlow {

// The error of work handed to a runtime that is stopping.
Error RuntimeStoppedError();

class NetRuntime {
 public:
  static constexpr std::chrono::milliseconds kDefaultDrain{3000};

  explicit NetRuntime(std::size_t blocking_threads = 2);
  // Stops as Stop() does. Never destroy the runtime on its own network thread.
  ~NetRuntime();
  NetRuntime(const NetRuntime&) = delete;
  NetRuntime& operator=(const NetRuntime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  bool InNetworkThread() const { return std::this_thread::get_id() == thread_id_; }
  // The root of every context of the runtime's services; Stop cancels it.
  const ContextPtr& context() const { return root_; }

  // Runs fn(ctx) on the blocking pool; the awaiting coroutine resumes on its own
  // executor. fn cannot be interrupted, so it is given the context to watch (a long
  // transfer checks it and gives up); it does not start at all when the context has
  // already ended or the runtime is stopping. The result is one value-or-error
  // (FlatResult); an exception thrown by fn becomes its error.
  template <class F>
  Awaitable<FlatResult<std::invoke_result_t<F&, const ContextPtr&>>> Blocking(ContextPtr ctx, F fn);

  // Stops in order: refuses new blocking work, cancels context() so that services
  // run their graceful closes, lets the network thread drain what is left for at
  // most `drain`, then stops it and the pool. Idempotent and safe from any thread:
  // on the network thread itself it only starts the stop (the bound still holds)
  // and returns; the destructor joins.
  void Stop(std::chrono::milliseconds drain = kDefaultDrain);
  // Stop for a program's end. When the drain overruns its bound, the process exits
  // with exit_code there and then, logging that the stop overran: the tasks still
  // suspended are left as they are, because destroying them with the runtime would
  // run their teardown after what they use (the program's locals) is gone.
  void StopOrExit(int exit_code, std::chrono::milliseconds drain = kDefaultDrain);

 private:
  template <class R, class F>
  static R RunJob(F& fn, const ContextPtr& ctx);
  void JoinAll();
  // The drain ran out of time: exits the process (StopOrExit) or stops the loop.
  void Overran(std::chrono::milliseconds drain);

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_;
  ContextPtr root_ = WithCancel(Background());
  std::atomic<bool> stopping_{false};
  std::atomic<int> overrun_exit_code_{-1};  // set by StopOrExit
  std::promise<void> exited_;
  std::shared_future<void> exited_future_ = exited_.get_future().share();
  std::thread thread_;
  std::thread::id thread_id_;
  std::thread watchdog_;  // bounds a drain started on the network thread
  std::mutex join_mu_;
};

template <class R, class F>
R NetRuntime::RunJob(F& fn, const ContextPtr& ctx) {
  using T = std::invoke_result_t<F&, const ContextPtr&>;
  try {
    if constexpr (std::is_void_v<T>) {
      fn(ctx);
      return R{};
    } else {
      return R(fn(ctx));
    }
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

template <class F>
Awaitable<FlatResult<std::invoke_result_t<F&, const ContextPtr&>>> NetRuntime::Blocking(ContextPtr ctx, F fn) {
  using R = FlatResult<std::invoke_result_t<F&, const ContextPtr&>>;
  if (stopping_) co_return RuntimeStoppedError();
  if (ctx->Done()) co_return ctx->Err();
  std::optional<R> out;
  auto pool = pool_.get_executor();
  // Not cancellable: the job may be running, and `out` lives in this frame.
  auto init = [&out, &fn, &ctx, pool](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [&out, &fn, &ctx, handler = std::move(handler), work = std::move(work)]() mutable {
      out.emplace(ctx->Done() ? R(ctx->Err()) : RunJob<R>(fn, ctx));
      auto ex = work.get_executor();
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace brindlow
