#include "base/backoff.h"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

Ms AsMs(Duration d) { return std::chrono::duration_cast<Ms>(d); }

BackoffOptions LoginRule(Duration max) {
  BackoffOptions o;
  o.duration = 1s;
  o.factor = 2;
  o.jitter = 0.1;
  o.max = max;
  return o;
}

BackoffOptions ReconnectRule() {
  BackoffOptions o = LoginRule(20s);
  o.fast_retries = 3;
  o.window = 1min;
  o.fast_delay = 200ms;
  o.fast_jitter = 0.5;
  return o;
}

// Feeds a manager a run of failed rounds the way the retry loop does (the first call
// arms the timer) and returns the waits between rounds.
std::vector<Ms> FailedWaits(BackoffManager& m, FakeClock& clock, int rounds, Duration gap_per_round = 0s) {
  std::vector<Ms> waits;
  Duration delay = m.Backoff(Duration{}, false);
  for (int i = 0; i < rounds; ++i) {
    delay = m.Backoff(delay, true);
    waits.push_back(AsMs(delay));
    clock.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(delay + gap_per_round));
  }
  return waits;
}

TEST(Backoff, LoginWaitsDoubleFromTwoSecondsUpToTheCap) {
  struct Case {
    const char* name;
    double uniform;
    Duration max;
    std::vector<Ms> want;
  };
  const std::vector<Case> cases = {
      {"no jitter, first login", 0.0, 10s, {2000ms, 4000ms, 8000ms, 10000ms, 10000ms}},
      {"full jitter, first login", 0.999999, 10s, {2199ms, 4839ms, 10000ms, 10000ms}},
      {"no jitter, reconnecting", 0.0, 20s, {2000ms, 4000ms, 8000ms, 16000ms, 20000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
    BackoffManager m(LoginRule(c.max), clock, [u = c.uniform] { return u; });
    auto waits = FailedWaits(m, clock, static_cast<int>(c.want.size()));
    // Sub-millisecond rounding of the jitter is not part of the rule.
    for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i].count(), c.want[i].count(), 1) << i;
  }
}

TEST(Backoff, SuccessReturnsTheBaseDelayAndResetsTheFailureRun) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffManager m(LoginRule(10s), clock, [] { return 0.0; });
  Duration d = m.Backoff(Duration{}, false);
  d = m.Backoff(d, true);
  d = m.Backoff(d, true);
  EXPECT_EQ(m.ConsecutiveFailures(), 2);
  EXPECT_EQ(AsMs(m.Backoff(d, false)), 1000ms);
  EXPECT_EQ(m.ConsecutiveFailures(), 0);
}

TEST(Backoff, FailureStartReplacesThePreviousDelayForTheFirstFailure) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffOptions o = LoginRule(0s);
  o.failure_start = 3s;
  BackoffManager m(o, clock, [] { return 0.0; });
  Duration d = m.Backoff(Duration{}, false);
  d = m.Backoff(d, true);
  EXPECT_EQ(AsMs(d), 6000ms);  // 3 s doubled, uncapped
  d = m.Backoff(d, true);
  EXPECT_EQ(AsMs(d), 12000ms);
}

TEST(Backoff, ReconnectRoundsAreFastThreeTimesPerWindow) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffManager m(ReconnectRule(), clock, [] { return 0.0; });
  // Two fast waits, the third failure opens a window with an exponential wait, three
  // fast ones, then exponential waits for the rest of the window.
  auto waits = FailedWaits(m, clock, 9);
  const std::vector<Ms> want = {200ms, 200ms, 400ms, 200ms, 200ms, 200ms, 400ms, 800ms, 1600ms};
  EXPECT_EQ(waits, want);

  // Once the window has passed, the next failure opens a new one (exponential wait)
  // and the three after it are fast again.
  clock.Advance(2min);
  Duration d = 1600ms;
  d = m.Backoff(d, true);
  EXPECT_EQ(AsMs(d), 3200ms);
  for (int i = 0; i < 3; ++i) {
    d = m.Backoff(d, true);
    EXPECT_EQ(AsMs(d), 200ms) << i;
  }
}

TEST(Backoff, FastWaitCarriesItsOwnJitter) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffManager m(ReconnectRule(), clock, [] { return 0.999999; });
  Duration d = m.Backoff(Duration{}, false);
  d = m.Backoff(d, true);
  EXPECT_NEAR(AsMs(d).count(), 300, 1);
  d = m.Backoff(d, true);
  d = m.Backoff(d, true);  // window opens: previous ~300 ms doubled plus 10 %
  EXPECT_NEAR(AsMs(d).count(), 659, 1);
}

// The loop runs the first round at once and sleeps on the injected clock between
// rounds; a done round or the context ends it.
TEST(Backoff, LoopSleepsOnTheClockBetweenRounds) {
  asio::io_context io;
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffManager m(LoginRule(10s), clock, [] { return 0.0; });
  auto ctx = WithCancel(Background());
  std::vector<Ms> started;  // clock time of each round, from the start
  const auto t0 = clock.Now();
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto loop = [&]() -> Awaitable<void> {
      co_await BackoffUntil(ctx, clock, m, [&]() -> Awaitable<RoundResult> {
        started.push_back(std::chrono::duration_cast<Ms>(clock.Now() - t0));
        co_return RoundResult{started.size() == 4, true};
      });
    };
    // No temporaries beside a co_await (GCC 12 destroys them twice): name them first.
    auto done = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    auto on_end = [done](std::exception_ptr) { *done = true; };
    asio::co_spawn(ex, loop(), on_end);
    while (!*done) {
      co_await asio::post(ex, asio::use_awaitable);
      if (clock.Sleepers() == 1) clock.Advance(500ms);
    }
  });
  const std::vector<Ms> want = {0ms, 2000ms, 6000ms, 14000ms};
  EXPECT_EQ(started, want);
}

TEST(Backoff, LoopEndsWhenTheContextIsCancelledDuringTheWait) {
  asio::io_context io;
  FakeClock clock(std::chrono::system_clock::time_point{} + 1000h);
  BackoffManager m(LoginRule(10s), clock, [] { return 0.0; });
  auto ctx = WithCancel(Background());
  int rounds = 0;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto loop = [&]() -> Awaitable<void> {
      co_await BackoffUntil(ctx, clock, m, [&]() -> Awaitable<RoundResult> {
        ++rounds;
        co_return RoundResult{false, true};
      });
    };
    // No temporaries beside a co_await (GCC 12 destroys them twice): name them first.
    auto done = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    auto on_end = [done](std::exception_ptr) { *done = true; };
    asio::co_spawn(ex, loop(), on_end);
    while (!*done) {
      co_await asio::post(ex, asio::use_awaitable);
      if (clock.Sleepers() == 1) ctx->Cancel();
    }
  });
  EXPECT_EQ(rounds, 1);
}

}  // namespace
}  // namespace brindlow
