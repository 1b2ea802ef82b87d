// Cancellation callbacks and deadline timers: where they run and when they let go.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/runtime.h"
#include "support/run.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;

TEST(OnCancel, RunsPostedOnTheRegistrantsExecutor) {
  asio::io_context io;
  auto ctx = WithCancel(Background());
  std::thread::id ran_on;
  auto reg = ctx->OnCancel(io.get_executor(), [&] { ran_on = std::this_thread::get_id(); });
  std::thread canceller([&] { ctx->Cancel(); });
  canceller.join();
  EXPECT_EQ(ran_on, std::thread::id());  // not inside Cancel, on the cancelling thread
  io.poll();                              // the executor's thread is this one
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(OnCancel, ResetWaitsForTheRunningCallback) {
  NetRuntime rt;
  auto ctx = WithCancel(Background());
  std::promise<void> entered, proceed;
  auto proceed_f = proceed.get_future();
  int finished = 0;  // plain: written by the callback, read after Reset
  auto reg = ctx->OnCancel(rt.executor(), [&] {
    entered.set_value();
    proceed_f.wait();
    finished = 1;
  });
  ctx->Cancel();
  entered.get_future().wait();  // the callback is running on the network thread
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);  // gives Reset the chance to return early if it would
    proceed.set_value();
  });
  reg.Reset();
  EXPECT_EQ(finished, 1);
  releaser.join();
}

TEST(OnCancel, ResetFromInsideTheCallbackReturns) {
  asio::io_context io;
  auto ctx = WithCancel(Background());
  Context::Registration reg;
  bool after_reset = false;
  reg = ctx->OnCancel(io.get_executor(), [&] {
    reg.Reset();
    after_reset = true;
  });
  ctx->Cancel();
  io.poll();
  EXPECT_TRUE(after_reset);
}

// However a deadline context ends, its timer goes with it: the io_context runs out
// of work instead of keeping an hour-long timer.
struct DeadlineEnd {
  const char* name;
  void (*end)(ContextPtr& parent, ContextPtr& ctx);
  bool parent_cancelled_first;
};

class DeadlineTimer : public ::testing::TestWithParam<DeadlineEnd> {};

TEST_P(DeadlineTimer, IsReleased) {
  asio::io_context io;
  auto parent = WithCancel(Background());
  if (GetParam().parent_cancelled_first) parent->Cancel();
  auto ctx = Context::WithTimeout(parent, 1h, io.get_executor());
  if (GetParam().parent_cancelled_first) EXPECT_TRUE(ctx->Done());
  GetParam().end(parent, ctx);
  io.run_for(10s);  // returns as soon as no work is left
  EXPECT_TRUE(io.stopped()) << "the deadline timer is still pending";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DeadlineTimer,
    ::testing::Values(DeadlineEnd{"dropped", [](ContextPtr&, ContextPtr& c) { c.reset(); }, false},
                      DeadlineEnd{"cancelled", [](ContextPtr&, ContextPtr& c) { c->Cancel(); }, false},
                      DeadlineEnd{"parent_cancelled", [](ContextPtr& p, ContextPtr&) { p->Cancel(); }, false},
                      DeadlineEnd{"made_under_cancelled_parent", [](ContextPtr&, ContextPtr&) {}, true},
                      DeadlineEnd{"made_under_cancelled_parent_then_dropped",
                                  [](ContextPtr&, ContextPtr& c) { c.reset(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Children made and cancelled on two threads at once: every child made under the
// parent ends up cancelled, whichever came first.
TEST(Context, ChildrenMadeWhileParentIsCancelled) {
  for (int round = 0; round < 50; ++round) {
    auto parent = WithCancel(Background());
    std::vector<ContextPtr> children;
    std::thread canceller([&] { parent->Cancel(); });
    for (int i = 0; i < 20; ++i) children.push_back(WithCancel(parent));
    canceller.join();
    for (auto& c : children) ASSERT_TRUE(c->Done());
  }
}

}  // namespace
}  // namespace brindlow
