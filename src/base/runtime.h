// The network runtime: one thread runs the io_context of every service; a small
// pool runs blocking calls (libcurl, libsecret, files) and hands results back.
#pragma once

#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/asio.h"

namespace brindlow {

class NetRuntime {
 public:
  explicit NetRuntime(std::size_t blocking_threads = 2);
  ~NetRuntime();
  NetRuntime(const NetRuntime&) = delete;
  NetRuntime& operator=(const NetRuntime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  bool InNetworkThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the blocking pool; the awaiting coroutine resumes on its own executor.
  // Exceptions thrown by fn reach the awaiter.
  template <class F>
  Awaitable<std::invoke_result_t<F>> Blocking(F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(), [fn = std::move(fn)]() mutable -> Awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }

  // Stops the network thread and the pool and joins them. Idempotent.
  void Stop();

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_;
  std::thread thread_;
};

}  // namespace brindlow
