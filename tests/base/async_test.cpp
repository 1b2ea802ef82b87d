/*
 * Checks the coroutine building blocks: contexts, tasks, timers, channels, the network runtime and
 * the fake clock. Most tests drive a local io_context, either with poll() or through RunAsync,
 * which runs a coroutine to its end; the two NetRuntime tests wait from the test's own thread. A
 * recurring pattern is to start a task under a cancellable parent, wait until it is parked, cancel
 * the parent, join the task and look at what it left behind.
 */
#include <atomic>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/runtime.h"
#include "base/select.h"
#include "base/task.h"
#include "base/time.h"
#include "support/run.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::RunAsync;
namespace tcp = asio::ip;

// Cancelling a context marks its whole subtree at once, while callbacks are posted to their
// executor and run later. Err() gives the fixed "context canceled" and Cause() the reason handed
// to Cancel, which children take over.
TEST(Context, CancelReachesChildrenWithCause) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto root = WithCancel(Background());
  auto child = WithCancel(root);
  auto grandchild = WithCancel(child);
  int calls = 0;
  // The handle has to be kept: as the next test shows, a registration that is dropped does not
  // run.
  auto reg = grandchild->OnCancel(ex, [&] { ++calls; });
  EXPECT_FALSE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().ok());

  root->Cancel(Error::New("user stopped"));
  EXPECT_TRUE(child->Done());  // the subtree ends inside Cancel
  EXPECT_TRUE(grandchild->Done());
  // Runs the posted callback; until then the count is still 0.
  io.poll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(grandchild->Err().text(), "context canceled");
  EXPECT_TRUE(grandchild->Err().Is(errkind::kCanceled));
  EXPECT_EQ(grandchild->Cause().text(), "user stopped");

  root->Cancel(Error::New("again"));  // the first cause stays
  EXPECT_EQ(root->Cause().text(), "user stopped");
  // A registration on a cancelled context runs too, posted like the others.
  auto late = child->OnCancel(ex, [&] { ++calls; });
  // The first poll ran out of work and left the io_context stopped, so without restart the next
  // poll would return without running anything.
  io.restart();
  io.poll();
  // Only the late registration was added; the first callback has not run a second time.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(Background()->Done());
  // Made under a parent that has ended: born cancelled, with the parent's cause.
  auto born = WithCancel(root);
  EXPECT_TRUE(born->Done());
  EXPECT_EQ(born->Cause().text(), "user stopped");
}

// Covers both moments for giving up a registration: before the cancel, by leaving the inner scope,
// and after it, when the callback is already queued. Owners can therefore release what a callback
// refers to once the handle is reset.
TEST(Context, ResetRegistrationDoesNotRun) {
  asio::io_context io;
  auto ctx = WithCancel(Background());
  int calls = 0;
  { auto reg = ctx->OnCancel(io.get_executor(), [&] { ++calls; }); }
  // Reset after the cancel has posted the callback, before it ran.
  auto reg = ctx->OnCancel(io.get_executor(), [&] { ++calls; });
  ctx->Cancel();
  reg.Reset();
  io.poll();
  EXPECT_EQ(calls, 0);
}

// A context with a timeout ends by itself, with a different error from a cancelled one, and still
// finds the values stored in its parent.
TEST(Context, DeadlineAndValues) {
  asio::io_context io;
  static const ContextKey<std::string> key{"name"};
  auto base = Context::WithValue(Background(), key, std::make_shared<std::string>("svc"));
  auto ctx = Context::WithTimeout(base, 10ms, io.get_executor());
  RunAsync(io, [&]() -> Awaitable<void> { co_await ctx->Wait(); });
  EXPECT_EQ(ctx->Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err().Is(errkind::kDeadlineExceeded));
  EXPECT_FALSE(base->Done());  // a deadline reaches down, never up
  ASSERT_NE(ctx->Value(key), nullptr);
  EXPECT_EQ(*ctx->Value(key), "svc");
  // Values are looked up towards the root, so one added below the background context is not
  // visible from it.
  EXPECT_EQ(Background()->Value(key), nullptr);
}

// Each case parks a task on one kind of pending operation; cancelling the parent
// context must end the task.
class PendingOpCancel : public ::testing::TestWithParam<const char*> {};

// Runs once per operation name. The task has to be parked when the cancel comes, then end, destroy
// its locals and report no failure: ending through cancellation does not count as an error.
TEST_P(PendingOpCancel, CancellingContextEndsTask) {
  const std::string op = GetParam();
  asio::io_context io;
  tcp::tcp::acceptor acceptor(io, {tcp::make_address("127.0.0.1"), 0});
  tcp::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  Channel<int> ch(io.get_executor(), 0);
  Event never;
  std::atomic<bool> reached{false}, ended{false};

  auto parent = WithCancel(Background());
  auto task = Task::Start(io.get_executor(), parent, op, [&](ContextPtr ctx) -> Awaitable<void> {
    // Set by the destructor, so it also records an exit by exception, where a statement at the end
    // of the body would be skipped.
    struct Mark {
      std::atomic<bool>& f;
      ~Mark() { f = true; }
    } mark{ended};
    reached = true;
    if (op == "read") {
      char buf[16];
      co_await server.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } else if (op == "write") {
      // One megabyte per round, again and again, fills the socket buffers sooner or later, and
      // from then on the write stays pending.
      std::vector<char> big(1 << 20, 'x');
      for (;;) co_await asio::async_write(server, asio::buffer(big), asio::use_awaitable);  // nobody reads
    } else if (op == "timer") {
      // A cancelled Sleep returns instead of throwing, so the task would carry on; the second wait
      // is the one that ends it. The receive, send and event cases are doubled for the same
      // reason.
      co_await Sleep(1h);
      co_await Sleep(1h);
    } else if (op == "receive") {
      co_await ch.Receive();
      co_await ch.Receive();
    } else if (op == "send") {
      co_await ch.Send(1);  // capacity 0 and no receiver
      co_await ch.Send(2);
    } else if (op == "event") {
      co_await never.Wait();
      co_await never.Wait();
    } else if (op == "child") {
      // The child runs under ctx and is cancelled along with its parent, so the join does not have
      // to sit out the hour.
      auto child = Task::Start(co_await asio::this_coro::executor, ctx, "child",
                               [](ContextPtr) -> Awaitable<void> { co_await Sleep(1h); });
      co_await child.Join();
      EXPECT_TRUE(child.Done());
    }
  });

  RunAsync(io, [&]() -> Awaitable<void> {
    while (!reached) co_await Sleep(1ms);
    co_await Sleep(5ms);  // let the task park on its operation
    // Guards the test itself: had the task ended already, the checks after the cancel would show
    // nothing.
    EXPECT_FALSE(task.Done());
    parent->Cancel();
    co_await task.Join();
  });
  EXPECT_TRUE(task.Done());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(task.Failure()) << task.Failure().text();
}

INSTANTIATE_TEST_SUITE_P(Ops, PendingOpCancel,
                         ::testing::Values("read", "write", "timer", "receive", "send", "event", "child"));

// An exception leaving the body does not escape from Join. It is kept as an error made of the
// task's name and the exception's text.
TEST(Task, FailureIsKeptAndLogged) {
  asio::io_context io;
  auto t = Task::Start(io.get_executor(), Background(), "worker", [](ContextPtr) -> Awaitable<void> {
    co_await Sleep(1ms);
    throw std::runtime_error("boom");
  });
  RunAsync(io, [&]() -> Awaitable<void> { co_await t.Join(); });
  EXPECT_EQ(t.Failure().text(), "task worker: boom");
}

// How a task tidies up after being cancelled. The wait in progress is cut short, later ones throw
// operation_aborted, and after throw_if_cancelled(false) waits work normally again, so the task
// can join its child and take a short final pause.
TEST(Task, CleanupAfterCancellationOnceWaitsAreAllowed) {
  asio::io_context io;
  bool plain_wait_failed = false, child_joined = false, slept = false;
  auto parent = WithCancel(Background());
  auto t = Task::Start(io.get_executor(), parent, "closer", [&](ContextPtr ctx) -> Awaitable<void> {
    // Started under ctx, so the cancel ends it as well; otherwise the join below would last an
    // hour.
    auto child = Task::Start(co_await asio::this_coro::executor, ctx, "child",
                             [](ContextPtr) -> Awaitable<void> { co_await Sleep(1h); });
    co_await Sleep(1h);  // cut short by the cancellation
    try {
      co_await Sleep(1ms);  // any later wait fails at once
    } catch (const boost::system::system_error& e) {
      plain_wait_failed = e.code() == asio::error::operation_aborted;
    }
    // Without this line the join would throw like the wait before it, and the rest of the cleanup
    // would be skipped.
    co_await asio::this_coro::throw_if_cancelled(false);  // cleanup from here on
    co_await child.Join();
    child_joined = child.Done();
    // Sleep returns true when the full time has passed, which tells a real pause from an
    // interrupted one.
    slept = co_await Sleep(1ms);  // a bounded graceful step still gets its time
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await Sleep(2ms);
    parent->Cancel();
    co_await t.Join();
  });
  EXPECT_TRUE(plain_wait_failed);
  EXPECT_TRUE(child_joined);
  EXPECT_TRUE(slept);
  EXPECT_FALSE(t.Failure()) << t.Failure().text();
}

// Five endless loops are stopped and waited for through their group. alive goes up when a body
// starts and down in a destructor, so it reaches 0 only when all five bodies have been left.
TEST(TaskGroup, NoTaskOutlivesItsOwner) {
  asio::io_context io;
  std::atomic<int> alive{0};
  {
    TaskGroup group(io.get_executor(), Background());
    for (int i = 0; i < 5; ++i) {
      group.Spawn("loop", [&](ContextPtr ctx) -> Awaitable<void> {
        ++alive;
        struct Dec {
          std::atomic<int>& n;
          ~Dec() { --n; }
        } dec{alive};
        // This form of Sleep watches ctx and returns false once it is cancelled, which ends the
        // loop without an exception.
        while (co_await Sleep(ctx, 1ms)) {
        }
      });
    }
    RunAsync(io, [&]() -> Awaitable<void> {
      while (alive < 5) co_await Sleep(1ms);
      // The loops do not end by themselves, so StopAll has to come before Wait.
      group.StopAll();
      co_await group.Wait();
      EXPECT_EQ(alive, 0);
      EXPECT_EQ(group.Running(), 0u);
    });
  }
  EXPECT_EQ(alive, 0);
}

// Whichever finishes first decides the result: the slow operation is given up after 5 ms with a
// timeout error, and the fast one returns its 7 without waiting for the hour to pass.
TEST(Time, WithTimeoutRacesTheOperation) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto slow = []() -> Awaitable<int> {
      co_await Sleep(1h);
      co_return 1;
    };
    auto fast = []() -> Awaitable<int> { co_return 7; };
    auto r1 = co_await with_timeout(slow(), 5ms);
    EXPECT_FALSE(r1.ok());
    EXPECT_TRUE(r1.error().Is(errkind::kTimeout));
    EXPECT_EQ(r1.error().text(), "i/o timeout");
    auto r2 = co_await with_timeout(fast(), 1h);
    EXPECT_TRUE(r2.ok());
    if (r2.ok()) {
      EXPECT_EQ(*r2, 7);
    }
  });
}

// Next() returns true for a tick and false when the task is cancelled. Three quick ticks are
// counted, then the period becomes an hour so that only the cancel can end the last wait.
TEST(Time, TickerTicksUntilCancelled) {
  asio::io_context io;
  auto parent = WithCancel(Background());
  int ticks = 0;
  // Starts as true so that the final check proves Next() really returned false.
  bool last = true, parked = false;
  auto t = Task::Start(io.get_executor(), parent, "ticker", [&](ContextPtr) -> Awaitable<void> {
    Ticker ticker(co_await asio::this_coro::executor, 1ms);
    while (ticks < 3 && co_await ticker.Next()) ++ticks;
    ticker.Reset(1h);
    parked = true;  // one thread: the test sees this only once the wait below is parked
    last = co_await ticker.Next();
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    while (!parked) co_await Sleep(1ms);
    parent->Cancel();
    co_await t.Join();
  });
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(last);
}

// Goes through the channel rules in turn: sending without waiting, choosing between two channels,
// closing with a value still buffered, and handing a value over without a buffer.
TEST(Channel, HandOverCloseAndSelect) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> handover(ex, 0);
    EXPECT_FALSE(handover.TrySend(1));  // nobody waits: a hand-over channel takes nothing

    Channel<std::string> a(ex, 2), b(ex, 2);
    EXPECT_TRUE(b.TrySend("from b"));
    // Only b holds a value, so the result carries index 1, the position of b's case in the call.
    auto r = co_await Select(a.ReceiveCase(), b.ReceiveCase());
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(*std::get<1>(r), "from b");
    }

    EXPECT_TRUE(a.TrySend("kept"));
    a.Close();
    // A closed channel takes nothing more, although there is still room for one value.
    EXPECT_FALSE(a.TrySend("late"));
    auto first = co_await a.Receive();
    auto second = co_await a.Receive();
    // A value buffered before Close is still delivered; then the closed error comes.
    EXPECT_TRUE(first.ok());
    if (first.ok()) {
      EXPECT_EQ(*first, "kept");
    }
    EXPECT_TRUE(second.error().Is(errkind::kClosed));

    // A hand-over send completes once a receiver takes the value.
    Channel<int> h(ex, 0);
    // Both sides have to run together: with no buffer, a send awaited alone would wait for a
    // receiver that comes later. The pair gives the send's error, here none, and the received
    // value.
    auto got = co_await (h.Send(42) && h.Receive());
    EXPECT_FALSE(std::get<0>(got));
    EXPECT_EQ(*std::get<1>(got), 42);
  });
}

// Work passed to Blocking runs away from the network thread, and the coroutine is back on it
// afterwards.
TEST(NetRuntime, BlockingWorkResumesOnNetworkThread) {
  NetRuntime rt;
  std::promise<std::tuple<bool, bool, bool>> result;
  asio::co_spawn(rt.executor(), [&]() -> Awaitable<void> {
    // The callback returns what it sees on its own thread, so the result tells whether it ran and,
    // separately, where.
    auto pool_thread = co_await rt.Blocking(rt.context(), [&](const ContextPtr&) { return rt.InNetworkThread(); });
    result.set_value({pool_thread.ok(), pool_thread.ok() && *pool_thread, rt.InNetworkThread()});
  }, asio::detached);
  // The runtime runs its own threads, so the test thread can simply block until the promise is
  // set.
  auto [ran, on_net_in_pool, on_net_after] = result.get_future().get();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(on_net_in_pool);
  EXPECT_TRUE(on_net_after);
}

// Cancelling from a thread other than the one running the task must work, whether or not the task
// has reached its Sleep by then.
TEST(NetRuntime, StopFromOtherThreadEndsTask) {
  NetRuntime rt;
  auto ctx = WithCancel(Background());
  auto t = Task::Start(rt.executor(), ctx, "sleeper", [](ContextPtr c) -> Awaitable<void> {
    co_await Sleep(1h);
  });
  ctx->Cancel();  // from the test thread while the task runs on the network thread
  t.JoinBlocking();
  EXPECT_TRUE(t.Done());
}

// Sleeping on the fake clock depends on Advance alone. The wake-up time is 30 s ahead, so 29 s
// leaves the sleeper waiting and one more second completes it.
TEST(FakeClock, SleepersWakeWhenTimeMoves) {
  asio::io_context io;
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  int woke = 0;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto sleeper = Task::Start(co_await asio::this_coro::executor, Background(), "s",
                               [&](ContextPtr) -> Awaitable<void> {
                                 // SleepUntil returns true when the time was reached, so an
                                 // interrupted sleep would not be counted.
                                 if (co_await clock.SleepUntil(clock.Now() + 30s)) ++woke;
                               });
    while (clock.Sleepers() == 0) co_await Sleep(1ms);
    clock.Advance(29s);
    EXPECT_EQ(clock.Sleepers(), 1u);  // waking is decided inside Advance: still asleep
    clock.Advance(1s);
    co_await sleeper.Join();
    EXPECT_EQ(woke, 1);
  });
}

}  // namespace
}  // namespace brindlow
