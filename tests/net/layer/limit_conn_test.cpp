/*
 * Checks the rate-limited connection against a fake clock, so that waits are exact and take no
 * real time. Each test starts coroutines on `io`, calls Settle to run them until they can only
 * wait for the clock, checks the progress made, then advances the clock and settles again. Writes
 * wait for tokens before their bytes go out, while reads are paid for after the bytes arrive. The
 * coroutines refer to locals of the test, so they have to end before the test returns.
 */
#include "net/layer/limit_conn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "layer_support.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::limit {
namespace {

using namespace std::chrono_literals;
using net::ConnPtr;
using net::Pipe;
using test::ByteVec;

// A limited pipe end under a fake clock: 1000 bytes per second, burst 1000. The
// test moves time and watches how many bytes got through.
struct LimitTest : ::testing::Test {
  asio::io_context io;
  FakeClock clock{Clock::TimePoint{} + 100s};
  // Built from `clock`, so it must stay declared after it.
  std::shared_ptr<TokenBucket> bucket = std::make_shared<TokenBucket>(1000, 1000, clock);
  std::size_t received = 0;
  bool done = false;

  void Poll() {
    // A context that ran out of work is stopped, and poll would return at once without this
    // restart.
    io.restart();
    io.poll();
  }
  // Runs until nothing more can happen without the clock moving.
  void Settle() {
    for (int i = 0; i < 50; ++i) Poll();
  }
  Awaitable<void> Count(net::Conn& c) {
    ByteVec buf(4096);
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
      // Added before the error is looked at, so bytes that arrive along with an error still count.
      // All Count coroutines of a test add to the same total.
      received += n;
      if (ec) break;
    }
    done = true;
  }
};

TEST_F(LimitTest, WritesPassAtTheRateAfterTheFirstBurst) {
  auto [a, b] = Pipe(io.get_executor());
  auto limited = NewLimitConn(std::move(a), bucket);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await test::WriteAll(*limited, ByteVec(4000, 'x')));
    limited->Close();
  }, asio::detached);
  asio::co_spawn(io, Count(*b), asio::detached);

  Settle();
  EXPECT_EQ(received, 1000u);  // the full bucket lets the first burst through at once
  EXPECT_EQ(clock.Sleepers(), 1u);
  for (std::size_t expect : {2000u, 3000u, 4000u}) {
    clock.Advance(999ms);
    Settle();
    // After 999 ms the bucket has 999 tokens, and the next 1000-byte piece waits for its full
    // price instead of going out in part.
    EXPECT_EQ(received, expect - 1000);  // not a byte early
    clock.Advance(1ms);
    Settle();
    EXPECT_EQ(received, expect);
  }
  EXPECT_TRUE(done);  // 4000 bytes took three seconds of the clock
}

TEST_F(LimitTest, ReadsAreCutToTheBurstAndPaidAfterward) {
  auto [a, b] = Pipe(io.get_executor());
  auto limited = NewLimitConn(std::move(a), bucket);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await test::WriteAll(*b, ByteVec(2500, 'y')));
    b->Close();
  }, asio::detached);
  std::vector<std::size_t> reads;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    ByteVec buf(10000);
    for (;;) {
      auto [ec, n] = co_await limited->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      reads.push_back(n);
    }
    done = true;
  }, asio::detached);

  Settle();
  // The 10000-byte buffer is cut to the burst of 1000. The first read empties the bucket, the
  // second needs a full second, and the last 500 bytes need half a second.
  EXPECT_EQ(reads, std::vector<std::size_t>({1000}));
  clock.Advance(1s);
  Settle();
  EXPECT_EQ(reads, std::vector<std::size_t>({1000, 1000}));
  clock.Advance(500ms);
  Settle();
  EXPECT_EQ(reads, std::vector<std::size_t>({1000, 1000, 500}));
  EXPECT_TRUE(done);
}

TEST_F(LimitTest, ConnectionsOfOneProxyShareTheBucket) {
  auto [a1, b1] = Pipe(io.get_executor());
  auto [a2, b2] = Pipe(io.get_executor());
  auto l1 = NewLimitConn(std::move(a1), bucket);
  auto l2 = NewLimitConn(std::move(a2), bucket);
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await test::WriteAll(*l1, ByteVec(800, 'a')); }, asio::detached);
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await test::WriteAll(*l2, ByteVec(800, 'b')); }, asio::detached);
  asio::co_spawn(io, Count(*b1), asio::detached);
  asio::co_spawn(io, Count(*b2), asio::detached);
  Settle();
  // After 800 of the 1000 tokens are spent, 200 remain. The other write lacks 600, hence the 600
  // ms below.
  EXPECT_EQ(received, 800u);  // one connection's write fits the bucket; the other waits
  clock.Advance(600ms);
  Settle();
  EXPECT_EQ(received, 1600u);
  // The counting readers still wait: end them before the connections go.
  for (auto* c : {b1.get(), b2.get(), l1.get(), l2.get()}) c->Close();
  Settle();
}

TEST_F(LimitTest, CancellingAWaitingWriteEndsIt) {
  auto [a, b] = Pipe(io.get_executor());
  auto limited = NewLimitConn(std::move(a), bucket);
  ErrorCode result;
  bool finished = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    // Empties the bucket, so the 10-byte write that follows has to wait; the clock never moves in
    // this test, so only the cancellation can end it.
    co_await test::WriteAll(*limited, ByteVec(1000, 'x'));
    auto [ec, n] = co_await limited->async_write_some(asio::buffer(ByteVec(10, 'z')),
                                                      asio::bind_cancellation_slot(cancel.slot(), kUseTuple));
    result = ec;
    finished = true;
  }, asio::detached);
  asio::co_spawn(io, Count(*b), asio::detached);
  Settle();
  ASSERT_EQ(clock.Sleepers(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  Settle();
  EXPECT_TRUE(finished);
  EXPECT_EQ(result, asio::error::operation_aborted);
  // Still the first 1000 bytes: the cancelled write sent none of its 10.
  EXPECT_EQ(received, 1000u);
  // Ends the Count reader, which still refers to `b` and the fixture.
  b->Close();
  limited->Close();
  Settle();
}

}  // namespace
}  // namespace brindlow::limit
