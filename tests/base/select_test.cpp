// Select and channels: exactly one case proceeds, the others leave no trace.
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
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
using test::RunAsync;

TEST(Select, ReadyCasesChosenAtRandomAndOnlyOneProceeds) {
  asio::io_context io;
  int chosen[3] = {0, 0, 0};
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ctx = WithCancel(Background());
    ctx->Cancel();
    for (int round = 0; round < 200; ++round) {
      // All three cases are ready: a value waits in `in`, `out` has room, ctx is done.
      Channel<int> in(1), out(1);
      EXPECT_TRUE(in.TrySend(round));
      auto r = co_await Select(in.ReceiveCase(), out.SendCase(-round), ctx->DoneCase());
      ++chosen[r.index()];
      switch (r.index()) {
        case 0:
          EXPECT_TRUE(std::get<0>(r).ok());
          if (std::get<0>(r).ok()) EXPECT_EQ(*std::get<0>(r), round);
          EXPECT_EQ(out.Buffered(), 0u);  // the send did not happen
          break;
        case 1:
          EXPECT_FALSE(std::get<1>(r));
          EXPECT_EQ(in.Buffered(), 1u);  // the value was not taken
          EXPECT_EQ(out.TryReceive(), std::optional<int>(-round));
          break;
        case 2:
          EXPECT_TRUE(std::get<2>(r).Is(errkind::kCanceled));
          EXPECT_EQ(in.Buffered(), 1u);
          EXPECT_EQ(out.Buffered(), 0u);
          break;
      }
    }
  });
  // Each case wins about a third of the time; never winning would mean a fixed order.
  for (int n : chosen) EXPECT_GT(n, 20);
}

TEST(Select, ParkedSelectTakesFirstValueAndLeavesNoWaiterBehind) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> a(0), b(0);
    auto sender = Task::Start(ex, Background(), "sender", [&](ContextPtr) -> Awaitable<void> {
      auto sent = co_await b.Send(7);
      EXPECT_FALSE(sent);
    });
    auto r = co_await Select(a.ReceiveCase(), b.ReceiveCase());
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) EXPECT_EQ(*std::get<1>(r), 7);
    co_await sender.Join();
    // The select is over: nothing of it still waits on `a` to swallow a hand-over.
    EXPECT_FALSE(a.TrySend(1));
  });
}

TEST(Select, CancelledSelectLeavesNoWaiterBehind) {
  asio::io_context io;
  Channel<int> a(0), b(0);
  bool aborted = false, parked = false;
  auto parent = WithCancel(Background());
  auto t = Task::Start(io.get_executor(), parent, "selector", [&](ContextPtr) -> Awaitable<void> {
    try {
      parked = true;
      co_await Select(a.ReceiveCase(), b.SendCase(1));
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    while (!parked) co_await Sleep(1ms);
    parent->Cancel();
    co_await t.Join();
  });
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(a.TrySend(1));              // no receiver left on a
  EXPECT_EQ(b.TryReceive(), std::nullopt);  // and no sender on b
}

TEST(Select, CloseEndsParkedCasesWithClosedError) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> a(0), b(0);
    auto closer = Task::Start(ex, Background(), "closer", [&](ContextPtr) -> Awaitable<void> {
      a.Close();
      co_return;
    });
    auto r = co_await Select(a.ReceiveCase(), b.ReceiveCase());
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) EXPECT_TRUE(std::get<0>(r).error().Is(errkind::kClosed));
    co_await closer.Join();
  });
}

// Pending operations ended by the owner: Close reports "closed" (not a cancellation),
// destruction reports operation_aborted, and in both cases the waiter resumes.
struct EndCase {
  const char* name;
  const char* op;   // what the waiter is parked on
  bool destroy;     // destroy the object instead of closing it
  const char* want; // "closed" or "aborted"
};

class PendingEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PendingEnd, WaiterResumes) {
  const auto& c = GetParam();
  const std::string op = c.op;
  asio::io_context io;
  auto ch = std::make_unique<Channel<int>>(0);
  auto ev = std::make_unique<Event>();
  auto ctx = WithCancel(Background());
  Error got = Error::New("not resumed");
  bool parked = false;
  auto t = Task::Start(io.get_executor(), Background(), c.name, [&](ContextPtr) -> Awaitable<void> {
    parked = true;
    if (op == "receive") {
      got = (co_await ch->Receive()).error();
    } else if (op == "send") {
      got = co_await ch->Send(1);
    } else if (op == "event") {
      const bool set = co_await ev->Wait();
      got = set ? Error{} : Error::FromCode(asio::error::operation_aborted);
    } else if (op == "context") {
      const bool done = co_await ctx->Wait();
      got = done ? Error{} : Error::FromCode(asio::error::operation_aborted);
    }
  });
  RunAsync(io, [&]() -> Awaitable<void> {
    // One thread: once `parked` is seen, the body has gone on to park on its operation.
    while (!parked) co_await Sleep(1ms);
    if (c.destroy) {
      ch.reset();
      ev.reset();
      ctx.reset();
    } else {
      ch->Close();
    }
    co_await t.Join();
  });
  if (std::string(c.want) == "closed") {
    EXPECT_TRUE(got.Is(errkind::kClosed)) << got.text();
  } else {
    EXPECT_EQ(got.code(), asio::error::operation_aborted) << got.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, PendingEnd,
                         ::testing::Values(EndCase{"close_receive", "receive", false, "closed"},
                                           EndCase{"close_send", "send", false, "closed"},
                                           EndCase{"destroy_receive", "receive", true, "aborted"},
                                           EndCase{"destroy_send", "send", true, "aborted"},
                                           EndCase{"destroy_event", "event", true, "aborted"},
                                           EndCase{"destroy_context", "context", true, "aborted"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Selects on both sides of hand-over channels across two threads: every value sent
// is received exactly once. Under ThreadSanitizer this also checks the claim.
TEST(Select, HandOverBetweenThreadsLosesAndDuplicatesNothing) {
  constexpr int kPerSender = 500;
  NetRuntime rt;
  asio::io_context other;
  Channel<int> a(0), b(0);
  std::atomic<long> sum{0};
  std::atomic<int> received{0};

  auto receiver = Task::Start(rt.executor(), Background(), "receiver", [&](ContextPtr) -> Awaitable<void> {
    while (received < 2 * kPerSender) {
      auto r = co_await Select(a.ReceiveCase(), b.ReceiveCase());
      const auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (!v.ok()) co_return;
      sum += *v;
      ++received;
    }
  });
  // One sender selects between the channels, the other sends plainly.
  auto selecting = Task::Start(other.get_executor(), Background(), "select-sender",
                               [&](ContextPtr) -> Awaitable<void> {
                                 for (int i = 1; i <= kPerSender; ++i) {
                                   co_await Select(a.SendCase(i), b.SendCase(i));
                                 }
                               });
  auto plain = Task::Start(other.get_executor(), Background(), "plain-sender", [&](ContextPtr) -> Awaitable<void> {
    for (int i = 1; i <= kPerSender; ++i) {
      auto sent = co_await b.Send(1000 * i);
      EXPECT_FALSE(sent);
    }
  });
  std::thread runner([&] { other.run(); });
  runner.join();  // both senders done: every value was taken
  receiver.JoinBlocking();
  EXPECT_EQ(received, 2 * kPerSender);
  const long n = kPerSender;
  EXPECT_EQ(sum, n * (n + 1) / 2 + 1000 * n * (n + 1) / 2);
  EXPECT_FALSE(selecting.Failure());
  EXPECT_FALSE(plain.Failure());
}

}  // namespace
}  // namespace brindlow
