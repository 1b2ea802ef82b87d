// Starting, stopping and owning tasks.
#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/time.h"
#include "support/run.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using test::RunAsync;

// Start is called while the mutex is held, so a body run inline would execute inside the owner's
// critical section. The flags are written by the body and read after Join.
TEST(TaskStart, BodyNeverRunsOnTheCallersStack) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    std::mutex owner_lock;
    bool ran = false, lock_was_free = false;
    Task t;
    {
      std::lock_guard lock(owner_lock);  // an owner starting a task under its own lock
      t = Task::Start(co_await asio::this_coro::executor, Background(), "quick",
                      [&](ContextPtr) -> Awaitable<void> {
                        ran = true;
                        lock_was_free = owner_lock.try_lock();
                        if (lock_was_free) owner_lock.unlock();
                        co_return;
                      });
      // There is no suspension between Start and this check, so a body that had already run must
      // have run inside Start.
      EXPECT_FALSE(ran);
    }
    // Joining suspends this coroutine and lets the body run. The lock was released at the brace
    // above, so the body's try_lock can succeed.
    co_await t.Join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(lock_was_free);
  });
}

TEST(TaskStart, UnderCancelledParentTheFirstWaitIsCut) {
  asio::io_context io;
  auto parent = WithCancel(Background());
  parent->Cancel();
  bool saw_done = false;
  auto t = Task::Start(io.get_executor(), parent, "late", [&](ContextPtr ctx) -> Awaitable<void> {
    saw_done = ctx->Done();
    // No context is passed to this sleep, so only cancellation of the task itself can cut the hour
    // short.
    co_await Sleep(1h);
  });
  RunAsync(io, [&]() -> Awaitable<void> { co_await t.Join(); });
  EXPECT_TRUE(saw_done);
  // A wait cut by cancellation is not a failure, so the error stays empty.
  EXPECT_FALSE(t.Failure()) << t.Failure().text();
}

// Start on one thread while the body ends at once on the network thread: nothing
// the body's end touches may still be written by Start (ThreadSanitizer checks).
TEST(TaskStart, QuickBodyOnAnotherThread) {
  NetRuntime rt;
  std::atomic<int> ran{0};
  // Whether the body ends while Start is still working is a matter of timing, hence the many
  // rounds.
  for (int i = 0; i < 200; ++i) {
    auto t = Task::Start(rt.executor(), rt.context(), "quick", [&](ContextPtr) -> Awaitable<void> {
      ++ran;
      co_return;
    });
    t.JoinBlocking();
    ASSERT_TRUE(t.Done());
  }
  EXPECT_EQ(ran, 200);
}

TEST(TaskGroup, EndedTasksLeaveTheGroup) {
  asio::io_context io;
  TaskGroup group(io.get_executor(), Background());
  Event release;
  RunAsync(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      group.Spawn("quick", [](ContextPtr) -> Awaitable<void> { co_return; });
    }
    // Ignores cancellation, so it stays in the group until release is set. Of eleven tasks, ten
    // must leave by themselves, before anyone calls Wait.
    auto held = group.Spawn("held", [&](ContextPtr) -> Awaitable<void> { co_await release.WaitUncancellable(); });
    while (group.Running() > 1) co_await Sleep(1ms);
    EXPECT_EQ(group.Running(), 1u);
    EXPECT_FALSE(held.Done());
    release.Set();
    // Set has to come first, because the held body would otherwise keep Wait from finishing.
    co_await group.Wait();
    EXPECT_EQ(group.Running(), 0u);
  });
}

#ifndef NDEBUG
TEST(TaskGroupDeathTest, DestroyedWithRunningTaskAsserts) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        auto group = std::make_unique<TaskGroup>(io.get_executor(), Background());
        group->Spawn("orphan", [](ContextPtr) -> Awaitable<void> { co_await Sleep(1h); });
        io.poll();
        group.reset();  // stopped but never awaited
      },
      "TaskGroup destroyed with tasks still running");
}
#endif

}  // namespace
}  // namespace brindlow
