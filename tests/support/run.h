// Runs a coroutine to completion on a private io_context (single-threaded tests).
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/asio.h"

namespace brindlow::test {

// Runs fn() on io until it returns; fails the test when it has not finished within
// `limit` (a guard against hangs, not a measurement).
template <class F>
void RunAsync(asio::io_context& io, F&& fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<F>(fn)(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  ASSERT_TRUE(finished) << "coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brindlow::test
