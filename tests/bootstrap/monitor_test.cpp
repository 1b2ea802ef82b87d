// The polling loop on a fake clock: cadence, interval limits, the skip rule,
// capability renewal, endpoint switches and how failures are treated.
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "bootstrap/errors.h"
#include "bootstrap/monitor.h"
#include "support/log_capture.h"

namespace brindlow::bootstrap {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

const TimePoint kStart{std::chrono::seconds(1'800'000'000)};

// A snapshot whose change key is set by `tag`.
Config Snap(std::string tag, std::optional<std::int64_t> refresh = std::nullopt) {
  Config c;
  c.Version = "1";
  c.TunnelVersion = std::move(tag);
  c.RefreshIntervalSeconds = refresh;
  c.RuntimeCapability = "cap";
  c.RuntimeCapabilityExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count() +
                                 24 * 3600;
  c.fetchedFromEndpoint = "https://a.example/api";
  return c;
}

// Runs Monitor on a private io_context with scripted fetches and applies; time moves
// only when the test moves it.
class MonitorRig {
 public:
  MonitorRig() {
    sink_ = std::make_shared<test::LogCapture>();
    log::SetSink(sink_);
    log::SetLevel(log::Level::Debug);
  }
  ~MonitorRig() {
    ctx_->Cancel();
    Settle();
    log::SetSink(std::make_shared<test::LogCapture>());
    log::SetLevel(log::Level::Info);
  }

  // Each fetch takes the next scripted answer; the last one repeats.
  void Script(std::vector<Result<Config>> answers) { answers_.assign(answers.begin(), answers.end()); }
  // What apply answers for each call; no error when the list runs out.
  void ApplyAnswers(std::vector<Error> errs) { apply_errors_.assign(errs.begin(), errs.end()); }

  void Start(Duration interval = 10s) {
    asio::co_spawn(
        io_,
        [this, interval]() -> Awaitable<void> {
          auto fetch = [this](ContextPtr) -> Awaitable<Result<Config>> {
            fetch_times.push_back(clock.Now());
            Result<Config> r = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            co_return r;
          };
          auto apply = [this](const Config& c) -> Awaitable<Error> {
            applied.push_back(c);
            Error e;
            if (!apply_errors_.empty()) {
              e = apply_errors_.front();
              apply_errors_.pop_front();
            }
            co_return e;
          };
          result = co_await Monitor(ctx_, interval, fetch, apply, clock);
        },
        asio::detached);
    Settle();
  }

  void Settle() {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  }

  // Moves time in one-second steps until the next fetch; the seconds since the
  // previous fetch, or nothing when none came within `limit`.
  std::optional<long> NextFetchAfter(std::chrono::seconds limit = 700s) {
    const std::size_t before = fetch_times.size();
    for (auto waited = 0s; waited < limit && !result; waited += 1s) {
      clock.Advance(1s);
      Settle();
      if (fetch_times.size() > before) {
        return std::chrono::duration_cast<std::chrono::seconds>(fetch_times.back() - fetch_times[before - 1]).count();
      }
    }
    return std::nullopt;
  }

  void Cancel() {
    ctx_->Cancel();
    Settle();
  }

  FakeClock clock{kStart};
  std::vector<TimePoint> fetch_times;
  std::vector<Config> applied;
  std::optional<Error> result;
  std::shared_ptr<test::LogCapture> sink_;

 private:
  asio::io_context io_;
  ContextPtr ctx_ = WithCancel(Background());
  std::deque<Result<Config>> answers_;
  std::deque<Error> apply_errors_;
};

TEST(Monitor, RequiresFetchAndApply) {
  asio::io_context io;
  std::optional<Error> r;
  asio::co_spawn(io, [&]() -> Awaitable<void> { r = co_await Monitor(Background(), 10s, nullptr, nullptr); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "bootstrap monitor requires context, fetch, and apply");
}

TEST(Monitor, PollsEveryTenSecondsWithoutAnIntervalAndSkipsUnchangedSnapshots) {
  MonitorRig rig;
  rig.Script({Snap("a")});
  rig.Start(0s);  // a non-positive default means 10 s
  ASSERT_EQ(rig.applied.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.NextFetchAfter(), 10);
  EXPECT_EQ(rig.applied.size(), 1u);  // same key, same endpoint, capability far from expiry
  EXPECT_FALSE(rig.result);
  rig.Cancel();
  ASSERT_TRUE(rig.result);
  EXPECT_EQ(rig.result->text(), "context canceled");
  EXPECT_EQ(rig.clock.Sleepers(), 0u);
}

struct IntervalCase {
  std::optional<std::int64_t> seconds;
  bool valid;
  long expected_gap;  // seconds until the poll after the snapshot
};

class MonitorInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(MonitorInterval, FirstSnapshotIsRefusedOrSetsTheCadence) {
  const auto& c = GetParam();
  MonitorRig rig;
  rig.Script({Snap("a", c.seconds)});
  rig.Start();
  if (!c.valid) {
    ASSERT_TRUE(rig.result);
    EXPECT_EQ(rig.result->text(), "bootstrap response refreshIntervalSeconds must be between 5 and 600");
    EXPECT_TRUE(rig.applied.empty());
    return;
  }
  EXPECT_EQ(rig.applied.size(), 1u);
  EXPECT_EQ(rig.NextFetchAfter(), c.expected_gap);
  EXPECT_EQ(rig.NextFetchAfter(), c.expected_gap);
}

TEST_P(MonitorInterval, LaterSnapshotIsIgnoredOrSetsTheCadence) {
  const auto& c = GetParam();
  MonitorRig rig;
  rig.Script({Snap("a", 30), Snap("b", c.seconds)});
  rig.Start();
  ASSERT_EQ(rig.NextFetchAfter(), 30);
  if (!c.valid) {
    EXPECT_EQ(rig.applied.size(), 1u);
    EXPECT_EQ(rig.sink_->Count("远程配置 refreshIntervalSeconds 无效，继续使用上一配置和轮询周期"), 1u);
    EXPECT_EQ(rig.NextFetchAfter(), 30);  // the old cadence goes on
    EXPECT_EQ(rig.applied.size(), 1u);
    EXPECT_FALSE(rig.result);
    return;
  }
  ASSERT_EQ(rig.applied.size(), 2u);
  // An absent interval keeps the current one rather than falling back to 10 s.
  const long gap = c.seconds ? c.expected_gap : 30;
  EXPECT_EQ(rig.NextFetchAfter(), gap);
}

INSTANTIATE_TEST_SUITE_P(Bounds, MonitorInterval,
                         ::testing::Values(IntervalCase{std::nullopt, true, 10}, IntervalCase{5, true, 5},
                                           IntervalCase{600, true, 600}, IntervalCase{4, false, 0},
                                           IntervalCase{601, false, 0}, IntervalCase{0, false, 0}));

TEST(NextPollInterval, ShortensOnlyWhileASwitchIsPending) {
  struct Case {
    std::string announced, fetched_from;
    Duration interval, want;
  };
  const std::vector<Case> cases = {
      {"", "https://a.example/api", 300s, 300s},
      {"https://a.example/api", "https://a.example/api", 300s, 300s},
      {"  https://a.example/api\n", "https://a.example/api", 300s, 300s},  // compared trimmed
      {"https://b.example/api", "https://a.example/api", 300s, 10s},
      {"https://b.example/api", "https://a.example/api", 5s, 5s},  // never longer than asked
      {"https://b.example/api", "", 300s, 300s},                  // origin unknown
  };
  for (const auto& c : cases) {
    Config s;
    s.BootstrapEndpoint = c.announced;
    s.fetchedFromEndpoint = c.fetched_from;
    EXPECT_EQ(nextPollInterval(c.interval, s), c.want) << "announced [" << c.announced << "] from [" << c.fetched_from
                                                       << "]";
  }
}

TEST(Monitor, AnnouncedEndpointBringsThePollForward) {
  MonitorRig rig;
  Config first = Snap("a", 300);
  first.BootstrapEndpoint = "https://b.example/api";
  Config from_b = first;
  from_b.fetchedFromEndpoint = "https://b.example/api";
  rig.Script({first, from_b});
  rig.Start();
  EXPECT_EQ(rig.NextFetchAfter(), 10);
  // Same key but another endpoint: applied, after which the cadence is 300 s again.
  ASSERT_EQ(rig.applied.size(), 2u);
  EXPECT_EQ(rig.applied[1].fetchedFromEndpoint, "https://b.example/api");
  EXPECT_EQ(rig.NextFetchAfter(), 300);
  EXPECT_EQ(rig.applied.size(), 2u);
}

TEST(ShouldRefreshCapability, ExpiryWithinFiveMinutes) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count();
  struct Case {
    std::string capability;
    std::int64_t expires_at;
    bool want;
  };
  const std::vector<Case> cases = {
      {"cap", now + 240, true},   {"cap", now + 300, true},  {"cap", now + 301, false},
      {"cap", now + 360, false},  {"cap", now - 10, true},   {"  ", now + 60, false},
      {"cap", 0, false},          {"cap", -5, false},
      // Far-future expiries (a time in milliseconds, the largest value) are far away,
      // not wrapped round into the past.
      {"cap", now * 1000, false}, {"cap", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    Config s;
    s.RuntimeCapability = c.capability;
    s.RuntimeCapabilityExpiresAt = c.expires_at;
    EXPECT_EQ(shouldRefreshCapability(kStart, s), c.want) << "[" << c.capability << "] at now+" << c.expires_at - now;
  }
}

TEST(Monitor, ExpiringCapabilityIsAppliedAgainAtEveryPoll) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count();
  for (const auto& [minutes, want_applies] : std::vector<std::pair<int, std::size_t>>{{4, 4}, {6, 1}}) {
    MonitorRig rig;
    Config s = Snap("a");
    s.RuntimeCapabilityExpiresAt = now + minutes * 60;
    rig.Script({s});
    rig.Start();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.NextFetchAfter(), 10);
    EXPECT_EQ(rig.applied.size(), want_applies) << "capability expiring in " << minutes << " minutes";
  }
}

TEST(Monitor, RetryableFailureBetweenIdenticalSnapshotsChangesNothing) {
  MonitorRig rig;
  rig.Script({Snap("a"), RetryableError(Error::New("bootstrap config service returned HTTP 503")), Snap("a")});
  rig.Start();
  EXPECT_EQ(rig.NextFetchAfter(), 10);
  EXPECT_EQ(rig.sink_->Count("远程配置暂时不可用，保留当前隧道并等待下次同步: bootstrap config service returned HTTP 503"),
            1u);
  EXPECT_EQ(rig.NextFetchAfter(), 10);
  EXPECT_EQ(rig.NextFetchAfter(), 10);
  EXPECT_EQ(rig.applied.size(), 1u);
  EXPECT_FALSE(rig.result);
}

TEST(Monitor, DeclinedApplyKeepsThePreviousSnapshotAndOffersTheNewOneAgain) {
  MonitorRig rig;
  rig.Script({Snap("a", 20), Snap("b", 60)});
  rig.ApplyAnswers({Error{}, Error::Wrap("apply", ErrSnapshotNotApplied())});
  rig.Start();
  EXPECT_EQ(rig.NextFetchAfter(), 20);
  ASSERT_EQ(rig.applied.size(), 2u);  // "b" declined
  EXPECT_EQ(rig.sink_->Count("远程配置未应用，继续使用上一配置和轮询周期"), 1u);
  EXPECT_EQ(rig.NextFetchAfter(), 20);  // cadence of "a" kept
  ASSERT_EQ(rig.applied.size(), 3u);   // "b" offered again, accepted now
  EXPECT_EQ(rig.applied[2].TunnelVersion, "b");
  EXPECT_EQ(rig.NextFetchAfter(), 60);
  EXPECT_EQ(rig.applied.size(), 3u);
  EXPECT_FALSE(rig.result);
}

TEST(Monitor, FatalFailuresEndTheLoop) {
  struct Case {
    const char* what;
    std::vector<Result<Config>> script;
    std::vector<Error> apply;
    std::string want;
    std::size_t polls;  // fetches after the first before the end
  };
  const Error declined = ErrSnapshotNotApplied();
  const std::vector<Case> cases = {
      {"first fetch, even retryable", {RetryableError(Error::New("busy"))}, {}, "busy", 0},
      {"first apply declined", {Snap("a")}, {declined}, "bootstrap snapshot was not applied", 0},
      {"later fetch, authentication", {Snap("a"), AuthenticationError(Error::New("denied"))}, {}, "denied", 1},
      {"later fetch, plain", {Snap("a"), Error::New("bad json")}, {}, "bad json", 1},
      {"later apply, plain", {Snap("a"), Snap("b")}, {Error{}, Error::New("broken")}, "broken", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorRig rig;
    rig.Script(c.script);
    rig.ApplyAnswers(c.apply);
    rig.Start();
    if (c.polls > 0) {
      EXPECT_FALSE(rig.result);
      EXPECT_EQ(rig.NextFetchAfter(), 10);
    }
    ASSERT_TRUE(rig.result);
    EXPECT_EQ(rig.result->text(), c.want);
    EXPECT_EQ(rig.clock.Sleepers(), 0u);  // no timer left behind
  }
}

}  // namespace
}  // namespace brindlow::bootstrap
