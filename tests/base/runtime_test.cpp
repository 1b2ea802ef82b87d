// Stopping the network runtime: graceful closes get their time, within a bound.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/time.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;

// A service-like task: runs until the runtime's context ends, then closes
// gracefully (a short wait of its own) before it returns.
Task StartService(NetRuntime& rt, std::atomic<bool>& closed_gracefully) {
  return Task::Start(rt.executor(), rt.context(), "service", [&](ContextPtr ctx) -> Awaitable<void> {
    const bool woke = co_await Sleep(1h);  // cut short by the runtime's stop
    EXPECT_FALSE(woke);
    EXPECT_TRUE(ctx->Done());
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool slept = co_await Sleep(5ms);
    if (slept) closed_gracefully = true;
  });
}

TEST(NetRuntimeStop, LetsGracefulClosesRun) {
  std::atomic<bool> closed{false};
  NetRuntime rt;
  auto service = StartService(rt, closed);
  rt.Stop();
  EXPECT_TRUE(service.Done());
  EXPECT_TRUE(closed);
}

TEST(NetRuntimeStop, FromTheNetworkThread) {
  std::atomic<bool> closed{false};
  NetRuntime rt;
  auto service = StartService(rt, closed);
  std::promise<void> returned;
  asio::post(rt.executor(), [&] {
    rt.Stop();  // must not wait for its own thread
    returned.set_value();
  });
  returned.get_future().wait();
  service.JoinBlocking();
  EXPECT_TRUE(closed);
}

TEST(NetRuntimeStop, StopOrExitReturnsWhenEverythingEndedInTime) {
  std::atomic<bool> closed{false};
  NetRuntime rt;
  auto service = StartService(rt, closed);
  rt.StopOrExit(7);
  EXPECT_TRUE(service.Done());
  EXPECT_TRUE(closed);
}

TEST(NetRuntimeStop, DrainIsBounded) {
  NetRuntime rt;
  Event never;  // destroyed before the runtime: the stuck waiter is aborted, then freed
  auto stuck = Task::Start(rt.executor(), rt.context(), "stuck", [&](ContextPtr) -> Awaitable<void> {
    co_await never.WaitUncancellable();
  });
  rt.Stop(50ms);  // returns although the task ignores the cancellation
  EXPECT_FALSE(stuck.Done());
}

// A program's stop that overruns its bound leaves the process there and then: the
// tasks still suspended are not destroyed, since their teardown would run after what
// they use (the program's locals) is gone.
struct OverrunCase {
  const char* name;
  bool from_network_thread;
};
void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

class NetRuntimeOverrunDeathTest : public testing::TestWithParam<OverrunCase> {};

TEST_P(NetRuntimeOverrunDeathTest, LeavesWithoutDestroyingSuspendedTasks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool from_network_thread = GetParam().from_network_thread;
  EXPECT_EXIT(
      {
        log::SetSink(log::NewStderrSink());
        NetRuntime rt;
        std::promise<void> suspended;
        auto stuck = Task::Start(rt.executor(), rt.context(), "stuck", [&](ContextPtr) -> Awaitable<void> {
          // Destroyed with the frame: a frame torn down under the program ends it with 3.
          struct Teardown {
            ~Teardown() { std::_Exit(3); }
          } teardown;
          // A task that ignores cancellation (a close that waits too long).
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          asio::steady_timer timer(rt.executor(), 1h);
          suspended.set_value();
          co_await timer.async_wait(asio::use_awaitable);
        });
        suspended.get_future().wait();
        if (from_network_thread) {
          asio::post(rt.executor(), [&] { rt.StopOrExit(0, 50ms); });
          std::this_thread::sleep_for(10s);
        } else {
          rt.StopOrExit(0, 50ms);
        }
      },
      testing::ExitedWithCode(0), "stop overran");
}

INSTANTIATE_TEST_SUITE_P(From, NetRuntimeOverrunDeathTest,
                         testing::Values(OverrunCase{"MainThread", false}, OverrunCase{"NetworkThread", true}),
                         [](const testing::TestParamInfo<OverrunCase>& info) { return info.param.name; });

TEST(NetRuntimeBlocking, JobsSeeTheirContextAndErrorsComeBackAsValues) {
  NetRuntime rt;
  std::promise<void> finished;
  Error refused, thrown, after_stop;
  ContextPtr seen;
  auto job_ctx = WithCancel(rt.context());
  asio::co_spawn(
      rt.executor(),
      [&]() -> Awaitable<void> {
        auto ok = co_await rt.Blocking(job_ctx, [&](const ContextPtr& ctx) { seen = ctx; });
        EXPECT_FALSE(ok) << ok.text();
        job_ctx->Cancel();
        refused = co_await rt.Blocking(job_ctx, [](const ContextPtr&) { ADD_FAILURE() << "ran after cancel"; });
        auto r = co_await rt.Blocking(rt.context(), [](const ContextPtr&) -> Result<int> {
          throw std::runtime_error("disk gone");
        });
        thrown = r.error();
        finished.set_value();
      },
      asio::detached);
  finished.get_future().wait();
  EXPECT_EQ(seen, job_ctx);
  EXPECT_TRUE(refused.Is(errkind::kCanceled));
  EXPECT_EQ(thrown.text(), "disk gone");
}

}  // namespace
}  // namespace brindlow
