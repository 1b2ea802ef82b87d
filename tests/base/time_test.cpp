// Time-outs and context races: one result, decided without waiting for the loser.
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/event.h"
#include "base/task.h"
#include "base/time.h"
#include "support/run.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using test::RunAsync;

Awaitable<int> Value(int v) { co_return v; }
Awaitable<Result<int>> ResultValue(int v) { co_return v; }
Awaitable<Result<int>> ResultError() { co_return Error::New("refused"); }
Awaitable<void> Nothing() { co_return; }
Awaitable<Error> Failing() { co_return Error::New("refused"); }

// The wrapper flattens its result: int and Result<int> both give Result<int>, void and Error both
// give Error. decltype does not evaluate its operand, so no coroutine is created here.
static_assert(std::is_same_v<decltype(with_timeout(Value(1), 1s)), Awaitable<Result<int>>>);
static_assert(std::is_same_v<decltype(with_timeout(ResultValue(1), 1s)), Awaitable<Result<int>>>);
static_assert(std::is_same_v<decltype(with_timeout(Nothing(), 1s)), Awaitable<Error>>);
static_assert(std::is_same_v<decltype(with_timeout(Failing(), 1s)), Awaitable<Error>>);

TEST(WithTimeout, FastOperationsGiveTheirOwnResult) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto v = co_await with_timeout(Value(7), 1h);
    EXPECT_TRUE(v.ok());
    // EXPECT carries on after a failure, so the value is read only when there is one.
    if (v.ok()) EXPECT_EQ(*v, 7);
    auto r = co_await with_timeout(ResultValue(8), 1h);
    EXPECT_TRUE(r.ok());
    if (r.ok()) EXPECT_EQ(*r, 8);
    auto e = co_await with_timeout(ResultError(), 1h);
    EXPECT_EQ(e.error().text(), "refused");  // the op's own error, not wrapped
    auto nothing = co_await with_timeout(Nothing(), 1h);
    EXPECT_FALSE(nothing);
    auto failing = co_await with_timeout(Failing(), 1h);
    EXPECT_EQ(failing.text(), "refused");
  });
  // Each race above armed a one-hour limit. A timer left behind would keep io supplied with work,
  // run_for would use its full ten seconds, and stopped() would be false.
  io.run_for(10s);  // returns at once unless a timer of a won race is still pending
  EXPECT_TRUE(io.stopped());
}

// Both pointers are taken by value, so the coroutine frame shares ownership of the event and the
// flag. The operation outlives the with_timeout call that gave up on it.
Awaitable<Error> Uncancellable(std::shared_ptr<Event> ev, std::shared_ptr<bool> finished) {
  co_await ev->WaitUncancellable();
  *finished = true;
  co_return Error{};
}

TEST(WithTimeout, DoesNotWaitForAnOperationThatIgnoresCancellation) {
  asio::io_context io;
  auto ev = std::make_shared<Event>();
  auto finished = std::make_shared<bool>(false);
  RunAsync(
      io,
      [&]() -> Awaitable<void> {
        // The event is set only after RunAsync returns, so getting any result here shows that the
        // loser was not awaited.
        auto err = co_await with_timeout(Uncancellable(ev, finished), 5ms);
        EXPECT_TRUE(err.Is(errkind::kTimeout)) << err.text();
        EXPECT_FALSE(*finished);
      },
      std::chrono::seconds(5));
  // The operation still ends later, on its own.
  ev->Set();
  // A stopped io_context returns from run() at once, so restart() must come before the run that
  // lets the operation finish.
  io.restart();
  io.run();
  EXPECT_TRUE(*finished);
}

Awaitable<int> CancellableSlow(std::shared_ptr<bool> cancelled) {
  // A named result: GCC 12 miscompiles `if (!co_await ...)` resumed after a cancellation.
  const bool slept = co_await Sleep(1h);
  // Sleep gives false when it is cut short. The flag records that, since the 1 returned below
  // reaches nobody once the race is lost.
  if (!slept) *cancelled = true;
  co_return 1;
}

TEST(WithTimeout, TheLosingOperationIsCancelled) {
  asio::io_context io;
  auto cancelled = std::make_shared<bool>(false);
  RunAsync(io, [&]() -> Awaitable<void> {
    auto r = co_await with_timeout(CancellableSlow(cancelled), 5ms);
    EXPECT_TRUE(r.error().Is(errkind::kTimeout));
    EXPECT_EQ(r.error().text(), "i/o timeout");
  });
  // The result may arrive before the losing sleep has resumed, so io is run to its end before the
  // flag is checked.
  io.restart();
  io.run();
  EXPECT_TRUE(*cancelled);
}

TEST(WithContext, CancellingTheContextEndsTheOperation) {
  asio::io_context io;
  auto cancelled = std::make_shared<bool>(false);
  auto ctx = WithCancel(Background());
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stopper = Task::Start(ex, Background(), "stopper", [&](ContextPtr) -> Awaitable<void> {
      co_await Sleep(2ms);
      // The cause carries its own text, yet the result below must still be of the kCanceled kind.
      ctx->Cancel(Error::New("user stopped"));
    });
    auto r = co_await WithContext(ctx, CancellableSlow(cancelled));
    EXPECT_TRUE(r.error().Is(errkind::kCanceled));
    // Value(1) would finish immediately, so a canceled result means the context was looked at
    // first.
    auto done = co_await WithContext(ctx, Value(1));  // an ended context runs nothing
    EXPECT_TRUE(done.error().Is(errkind::kCanceled));
    co_await stopper.Join();
  });
  io.restart();
  io.run();
  EXPECT_TRUE(*cancelled);
}

// The cancel may land before the sleep starts or during it, and both must give false. slept starts
// as true so that a missing assignment fails the test.
TEST(Sleep, ContextCancelledFromAnotherThread) {
  asio::io_context io;
  auto ctx = WithCancel(Background());
  bool slept = true, sleeping = false;
  std::thread canceller;
  RunAsync(io, [&]() -> Awaitable<void> {
    canceller = std::thread([&] { ctx->Cancel(); });
    sleeping = true;
    slept = co_await Sleep(ctx, 1h);
  });
  // Destroying a joinable std::thread terminates the process, so the join comes before the checks.
  canceller.join();
  EXPECT_TRUE(sleeping);
  EXPECT_FALSE(slept);
}

}  // namespace
}  // namespace brindlow
