// SleepUntilOrReceive: a wake-up sent through the channel just as the time comes is
// either handled by the waiter or left in the channel, never taken and dropped.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock_wait.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;

// A waiter looping on SleepUntilOrReceive with a one-second period, as a periodic
// checker that can also be woken early does.
class PeriodicWaiter : public testing::Test {
 protected:
  void SetUp() override {
    asio::co_spawn(io_, Loop(), [this](std::exception_ptr e) {
      ended_ = true;
      failure_ = e;
    });
    Settle();
  }
  void TearDown() override {
    ch_.Close();
    Settle();
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(failure_);
  }
  Awaitable<void> Loop() {
    for (;;) {
      auto woke = co_await SleepUntilOrReceive(clock_, clock_.Now() + std::chrono::seconds(1), ch_);
      if (!woke) {
        ++ticks_;
        continue;
      }
      if (!woke->ok()) co_return;  // closed
      received_.push_back(**woke);
    }
  }
  void Settle() {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  }

  asio::io_context io_;
  FakeClock clock_{std::chrono::system_clock::time_point{} + 1000h};
  Channel<int> ch_{0};  // hand-over only: a send succeeds only while the waiter waits
  std::vector<int> received_;
  int ticks_ = 0;
  bool ended_ = false;
  std::exception_ptr failure_;
};

TEST_F(PeriodicWaiter, TimeAndValuesWakeItOneAtATime) {
  clock_.Advance(1s);
  Settle();
  EXPECT_EQ(ticks_, 1);
  ASSERT_TRUE(ch_.TrySend(7));
  Settle();
  EXPECT_EQ(received_, std::vector<int>{7});
  EXPECT_EQ(ticks_, 1);
  clock_.Advance(999ms);  // the period restarted at the value
  Settle();
  EXPECT_EQ(ticks_, 1);
  EXPECT_EQ(clock_.Sleepers(), 1u) << "a wait ended by a value left its sleep behind";
}

TEST_F(PeriodicWaiter, AValueSentAsTheTimeComesIsNeverLost) {
  struct Order {
    const char* name;
    bool time_first;
  };
  int next = 0;
  for (const Order& o : {Order{"time comes, then the value is sent", true},
                         Order{"value sent, then the time comes", false}}) {
    SCOPED_TRACE(o.name);
    std::vector<int> delivered;  // values the channel accepted
    received_.clear();
    for (int round = 0; round < 50; ++round) {
      // Both happen before the waiter runs again, as a tick and a notification
      // from another task can.
      const int v = next++;
      if (o.time_first) clock_.Advance(1s);
      if (ch_.TrySend(v)) delivered.push_back(v);
      if (!o.time_first) clock_.Advance(1s);
      Settle();
    }
    EXPECT_FALSE(delivered.empty());
    EXPECT_EQ(received_, delivered);
  }
  EXPECT_EQ(clock_.Sleepers(), 1u);
}

TEST(SleepUntilOrReceive, CancellingTheWaitEndsItAndItsSleep) {
  asio::io_context io;
  FakeClock clock{std::chrono::system_clock::time_point{} + 1000h};
  Channel<int> ch(0);
  asio::cancellation_signal stop;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, SleepUntilOrReceive(clock, clock.Now() + 1h, ch),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                   done = true;
                   failure = e;
                 }));
  io.poll();
  ASSERT_EQ(clock.Sleepers(), 1u);
  stop.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_FALSE(ch.TrySend(1)) << "the cancelled wait still takes values";
}

}  // namespace
}  // namespace brindlow
