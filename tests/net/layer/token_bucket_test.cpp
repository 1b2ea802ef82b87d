#include "net/layer/token_bucket.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run.h"

namespace brindlow::limit {
namespace {

using namespace std::chrono_literals;

struct TokenBucketTest : ::testing::Test {
  FakeClock clock{Clock::TimePoint{} + 1000s};
  Clock::TimePoint t0 = clock.Now();
};

TEST_F(TokenBucketTest, FullBucketThenRefillAtTheRate) {
  TokenBucket bucket(1000, 1000, clock);
  // The first burst passes at once.
  auto r = bucket.Reserve(1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t0);
  // The bucket is empty: 500 more bytes are paid for half a second later.
  r = bucket.Reserve(500);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t0 + 500ms);
  // Reservations queue behind each other: another 1000 bytes one second after that.
  r = bucket.Reserve(1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t0 + 1500ms);
  // Time passes the debt; idle time refills no more than the burst.
  clock.Advance(10s);
  EXPECT_EQ(*bucket.Reserve(1000), clock.Now());
  EXPECT_EQ(*bucket.Reserve(1), clock.Now() + 1ms);
}

TEST_F(TokenBucketTest, RequestAboveTheBurstIsAnError) {
  TokenBucket bucket(100, 50, clock);
  auto r = bucket.Reserve(51);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "rate: wait(n=51) exceeds limiter's burst 50");
  EXPECT_EQ(*bucket.Reserve(50), t0);  // the refused request took nothing
}

TEST_F(TokenBucketTest, ClockSteppingBackAddsNoTokens) {
  TokenBucket bucket(10, 10, clock);
  ASSERT_TRUE(bucket.Reserve(10).ok());
  clock.Set(t0 - 1h);
  clock.Set(t0 + 100ms);  // back and forth: only the 100 ms after t0 count
  EXPECT_EQ(*bucket.Reserve(1), t0 + 100ms);
  EXPECT_EQ(*bucket.Reserve(1), t0 + 200ms);
}

TEST_F(TokenBucketTest, WaitSleepsOnTheClockUntilTheTokensAreThere) {
  TokenBucket bucket(1000, 1000, clock);
  asio::io_context io;
  bool first_done = false, second_done = false;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await bucket.WaitN(1000));  // from the full bucket, no sleep
    first_done = true;
    co_return;
  });
  ASSERT_TRUE(first_done);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await bucket.WaitN(250));
    second_done = true;
  }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(249ms);
  io.restart();
  io.poll();
  EXPECT_FALSE(second_done);
  clock.Advance(1ms);
  io.restart();
  io.poll();
  EXPECT_TRUE(second_done);
}

}  // namespace
}  // namespace brindlow::limit
