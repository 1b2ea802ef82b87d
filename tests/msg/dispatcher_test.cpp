// The dispatcher of one control stream, over an in-memory pipe: the test plays the
// server on the other end.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "base/context.h"
#include "base/event.h"
#include "msg/dispatcher.h"
#include "msg/io.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::msg {
namespace {

using namespace std::chrono_literals;

// The dispatcher d_ runs over client_ while the test body plays the peer on server_, reading and
// writing raw frames there. The dispatcher's loops, its handlers and the test body are all tasks
// on one io_context, so nothing moves until Run drives a coroutine, and the vectors that handlers
// fill need no lock. Tests register their handlers first, then start d_ and exchange messages
// inside Run. A loop that waits for a result must yield, or the dispatcher never gets its turn.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto [a, b] = net::Pipe(io_.get_executor());
    client_ = std::move(a);
    server_ = std::move(b);
    d_ = NewDispatcher(*client_, ctx_);
  }
  ~DispatcherTest() override {
    // The dispatcher's tasks must be over before it and the pipe go away.
    client_->Close();
    // Wait is a coroutine, so io_ has to be driven once more for the loops to see the closed
    // connection and finish. One test never starts d_ and others have already waited for it, so
    // this relies on Wait returning in those cases too.
    test::RunAsync(io_, [&]() -> Awaitable<void> { co_await d_->Wait(); });
    ctx_->Cancel();
  }

  template <class F>
  void Run(F body) {
    // The wrapper refers to body, which lives in this call's frame. A coroutine lambda keeps its
    // captures in the closure object, so that object must outlive the coroutine.
    test::RunAsync(io_, [&]() -> Awaitable<void> { co_await body(); });
  }
  // Lets queued work run (the loops are tasks on the same io_context).
  static Awaitable<void> Yield(int times = 20) {
    auto ex = co_await asio::this_coro::executor;
    // Posting puts the rest of this coroutine behind the work already queued, so other ready tasks
    // get a turn per round. It counts rounds, not time: a chain needing more than the given rounds
    // will not have finished.
    for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
  }

  asio::io_context io_;
  ContextPtr ctx_ = WithCancel(Background());
  net::ConnPtr client_, server_;
  // Declared last so that it is destroyed first, while the connection, context and io_context it
  // works with still exist.
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(DispatcherTest, HandlersByKindInArrivalOrderOthersDroppedOrDefault) {
  std::vector<std::string> seen;
  d_->RegisterHandler<Pong>([&](Message m) -> Awaitable<void> {
    seen.push_back("pong:" + std::get<Pong>(m).Error);
    co_return;
  });
  d_->RegisterHandler<NewProxyResp>([&](Message m) -> Awaitable<void> {
    seen.push_back("resp:" + std::get<NewProxyResp>(m).ProxyName);
    co_return;
  });
  d_->Run();
  Run([&]() -> Awaitable<void> {
    {
      const Message out = Pong{"1"};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = ReqWorkConn{};
      co_await WriteMsg(*server_, out);
    }  // no handler, no default: dropped
    {
      const Message out = NewProxyResp{"web", "", ""};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = Pong{"2"};
      co_await WriteMsg(*server_, out);
    }
    while (seen.size() < 3) co_await Yield(1);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"pong:1", "resp:web", "pong:2"}));
  // The message without a handler was dropped without ending the stream, as the later two arriving
  // also shows.
  EXPECT_FALSE(d_->Done().IsSet());
}

TEST_F(DispatcherTest, DefaultHandlerTakesKindsWithoutAHandler) {
  std::vector<char> kinds;
  // This empty handler keeps Pong away from the default one; without it, kinds would start with
  // Pong's code '4'.
  d_->RegisterHandler<Pong>([&](Message) -> Awaitable<void> { co_return; });
  d_->RegisterDefaultHandler([&](Message m) -> Awaitable<void> {
    kinds.push_back(KindOf(m));
    co_return;
  });
  d_->Run();
  Run([&]() -> Awaitable<void> {
    {
      const Message out = Pong{};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = ReqWorkConn{};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = NatHoleResp{};
      co_await WriteMsg(*server_, out);
    }
    while (kinds.size() < 2) co_await Yield(1);
  });
  EXPECT_EQ(kinds, (std::vector<char>{'r', 'm'}));
}

TEST_F(DispatcherTest, SendAndSendChannelWriteFramesInOrder) {
  d_->Run();
  Run([&]() -> Awaitable<void> {
    Message ping = Ping{"k", 1}, close = CloseProxy{"web"}, work = NewWorkConn{"run", "", 0};
    // An Error is true when it holds a failure, so EXPECT_FALSE means the message was accepted.
    EXPECT_FALSE(co_await d_->Send(std::move(ping)));
    // Going through the channel between two Send calls shows that both ways feed one queue: the
    // peer must read ping, close, work in that order.
    EXPECT_FALSE(co_await d_->SendChannel().Send(std::move(close)));
    EXPECT_FALSE(co_await d_->Send(std::move(work)));
    auto a = co_await ReadMsg(*server_);
    auto b = co_await ReadMsg(*server_);
    auto c = co_await ReadMsg(*server_);
    EXPECT_EQ(std::get<Ping>(*a), (Ping{"k", 1}));
    EXPECT_EQ(std::get<CloseProxy>(*b), (CloseProxy{"web"}));
    EXPECT_EQ(std::get<NewWorkConn>(*c), (NewWorkConn{"run", "", 0}));
  });
}

TEST_F(DispatcherTest, PeerClosingEndsTheReadLoopAndSendFailsAtOnce) {
  d_->Run();
  Run([&]() -> Awaitable<void> {
    server_->Close();
    co_await d_->Done().Wait();
    // A close by the peer reads as EOF, while closing our own end gives kClosed, as
    // ClosingTheConnectionStopsIt checks.
    EXPECT_TRUE(d_->ReadError().Is(errkind::kEOF)) << d_->ReadError().text();
    // The queue has room for 100, yet nothing is accepted any more.
    for (int i = 0; i < 3; ++i) {
      Message ping = Ping{};
      Error err = co_await d_->Send(std::move(ping));
      EXPECT_TRUE(err.IsSame(ErrDispatcherDone())) << err.text();
    }
    Message direct_ping = Ping{};
    Error direct = co_await d_->SendChannel().Send(std::move(direct_ping));
    EXPECT_TRUE(direct);  // the queue is closed for direct producers too
    co_await d_->Wait();  // both loops end
  });
}

TEST_F(DispatcherTest, BadFrameEndsItAndWakesASendWaitingForRoom) {
  // The peer reads nothing: the send loop blocks on a full pipe, the queue fills.
  auto [a, b] = net::Pipe(io_.get_executor(), 64);
  // This dispatcher has its own small pipe; the fixture's d_ stays unstarted in this test.
  Dispatcher d(*a, ctx_);
  d.Run();
  Run([&]() -> Awaitable<void> {
    // The bound lies above the capacity so that a full queue, signalled by TrySend returning
    // false, ends the loop rather than the count.
    for (std::size_t i = 0; i < kSendQueueCapacity + 20; ++i) {
      if (!d.SendChannel().TrySend(Ping{})) break;
    }
    // The send loop now takes messages until the pipe is full. An empty Ping frame is 11 bytes (9
    // of header, 2 of body), so 64 bytes hold five frames and the sixth gets stuck.
    co_await Yield();
    while (d.SendChannel().TrySend(Ping{})) co_await Yield(1);  // refill what the loop took
    EXPECT_EQ(d.SendChannel().Buffered(), kSendQueueCapacity);

    bool returned = false;
    Error blocked_err;
    auto ex = co_await asio::this_coro::executor;
    // The spawned task writes to returned and blocked_err in this coroutine's frame, so the body
    // must not end before returned is true.
    asio::co_spawn(ex, [&]() -> Awaitable<void> {
      Message late = Ping{"late", 0};
      blocked_err = co_await d.Send(std::move(late));
      returned = true;
    }, asio::detached);
    co_await Yield();
    EXPECT_FALSE(returned);  // waiting for room

    // A frame with an unknown kind code ends the read loop.
    const std::string bad = "x";
    // One byte is enough, because the kind is checked before any length byte is needed.
    co_await asio::async_write(*b, asio::buffer(bad), kUseTuple);
    co_await d.Done().Wait();
    while (!returned) co_await Yield(1);
    // The waiting sender gets the general "done" error; the cause, the bad kind, is found in
    // ReadError.
    EXPECT_TRUE(blocked_err.IsSame(ErrDispatcherDone())) << blocked_err.text();
    EXPECT_EQ(d.ReadError().text(), "message type error");
    co_await d.Wait();  // the send loop stuck in its write ends too
    // Closed after Wait on purpose: the connection was still open on the test's side, so the
    // dispatcher itself had to break off the stuck write.
    a->Close();
  });
}

TEST_F(DispatcherTest, ClosingTheConnectionStopsIt) {
  d_->Run();
  Run([&]() -> Awaitable<void> {
    // Gives the loops time to start and settle in their waits, so that the close hits a read in
    // progress.
    co_await Yield();
    client_->Close();
    co_await d_->Wait();
    EXPECT_TRUE(d_->Done().IsSet());
    EXPECT_TRUE(d_->ReadError().Is(errkind::kClosed)) << d_->ReadError().text();
  });
}

TEST_F(DispatcherTest, CancellingTheParentStopsIt) {
  d_->Run();
  Run([&]() -> Awaitable<void> {
    co_await Yield();
    // Neither end of the pipe is closed here, so cancellation alone has to wake the loops;
    // otherwise Wait would hang.
    ctx_->Cancel();
    co_await d_->Wait();
    EXPECT_TRUE(d_->Done().IsSet());
  });
}

TEST_F(DispatcherTest, AsyncHandlerDoesNotHoldUpTheStream) {
  Event release;
  bool work_done = false;
  std::vector<std::string> pongs;
  // AsyncHandler wraps the handler so that the read loop does not wait for it. Two requests are
  // sent below, so a second one must not block behind the first either.
  d_->RegisterHandler<ReqWorkConn>(d_->AsyncHandler([&](Message) -> Awaitable<void> {
    co_await release.Wait();
    work_done = true;
  }));
  d_->RegisterHandler<Pong>([&](Message m) -> Awaitable<void> {
    pongs.push_back(std::get<Pong>(m).Error);
    co_return;
  });
  d_->Run();
  Run([&]() -> Awaitable<void> {
    {
      const Message out = ReqWorkConn{};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = ReqWorkConn{};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = Pong{"after"};
      co_await WriteMsg(*server_, out);
    }
    while (pongs.empty()) co_await Yield(1);
    EXPECT_FALSE(work_done);  // both work handlers still wait, the pong got through
    release.Set();
    while (!work_done) co_await Yield(1);
  });
  EXPECT_EQ(pongs, std::vector<std::string>{"after"});
}

TEST_F(DispatcherTest, APlainHandlerHoldsUpLaterMessages) {
  Event release;
  std::vector<std::string> order;
  // Registered without AsyncHandler, so the read loop awaits it and the Pong behind it stays
  // undelivered until release is set.
  d_->RegisterHandler<ReqWorkConn>([&](Message) -> Awaitable<void> {
    co_await release.Wait();
    order.push_back("work");
  });
  d_->RegisterHandler<Pong>([&](Message) -> Awaitable<void> {
    order.push_back("pong");
    co_return;
  });
  d_->Run();
  Run([&]() -> Awaitable<void> {
    {
      const Message out = ReqWorkConn{};
      co_await WriteMsg(*server_, out);
    }
    {
      const Message out = Pong{};
      co_await WriteMsg(*server_, out);
    }
    // Leaves 20 rounds in which a wrongly early pong would show up before the check that nothing
    // has run.
    co_await Yield();
    EXPECT_TRUE(order.empty());
    release.Set();
    while (order.size() < 2) co_await Yield(1);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"work", "pong"}));
}

}  // namespace
}  // namespace brindlow::msg
