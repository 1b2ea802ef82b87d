/*
 * Keeps a running client in step with its configuration by fetching and applying snapshots in a
 * loop. The first round is strict and ends the loop on any error; later rounds tolerate retryable
 * fetch failures, bad refresh intervals and declined snapshots by staying with the last applied
 * one. That snapshot, its change key and the interval move forward together, only after a
 * successful apply.
 */
#include "bootstrap/monitor.h"

#include "base/log.h"
#include "base/strings.h"
#include "bootstrap/errors.h"

namespace brindlow::bootstrap {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultInterval = 10s;
// A pending endpoint switch is tried no later than this.
constexpr Duration kSwitchPollBound = 10s;
// A capability expiring within this window is handed over again at every poll.
constexpr auto kCapabilityRenewWindow = std::chrono::seconds(300);
constexpr std::int64_t kMinRefreshSeconds = 5;
constexpr std::int64_t kMaxRefreshSeconds = 600;

bool ValidRefresh(std::int64_t seconds) { return seconds >= kMinRefreshSeconds && seconds <= kMaxRefreshSeconds; }

// Sleeps on the clock until `d` has passed; false when ctx ended first.
Awaitable<bool> Wait(const ContextPtr& ctx, Clock& clock, Duration d) {
  const auto until = clock.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  auto slept = co_await WithContext(ctx, clock.SleepUntil(until));
  // The context is checked again because it may have ended just as the sleep completed; the loop
  // must not start another fetch then.
  co_return slept.ok() && slept.value() && !ctx->Done();
}

}  // namespace

Duration nextPollInterval(Duration interval, const Config& snapshot) {
  const auto announced = TrimSpace(snapshot.BootstrapEndpoint);
  // Both addresses must be known before a switch counts as pending. With an interval of 60 s and a
  // pending switch the next poll comes after 10 s; an interval of 5 s stays 5 s.
  if (!announced.empty() && !snapshot.fetchedFromEndpoint.empty() && announced != snapshot.fetchedFromEndpoint) {
    return std::min(interval, kSwitchPollBound);
  }
  return interval;
}

bool shouldRefreshCapability(Clock::TimePoint now, const Config& snapshot) {
  if (TrimSpace(snapshot.RuntimeCapability).empty() || snapshot.RuntimeCapabilityExpiresAt <= 0) return false;
  // In seconds: the expiry comes from the network, and a large one (a time in
  // milliseconds, say) would overflow as a clock time point.
  const std::int64_t deadline =
      std::chrono::duration_cast<std::chrono::seconds>((now + kCapabilityRenewWindow).time_since_epoch()).count();
  // An expiry of 1000 is first due when the clock reads 700, and stays due after it has passed.
  return snapshot.RuntimeCapabilityExpiresAt <= deadline;
}

Awaitable<Error> Monitor(ContextPtr ctx, Duration interval, MonitorFetch fetch, MonitorApply apply, Clock& clock) {
  if (!ctx || !fetch || !apply) co_return Error::New("bootstrap monitor requires context, fetch, and apply");
  if (interval <= Duration::zero()) interval = kDefaultInterval;

  auto first = co_await fetch(ctx);
  if (!first.ok()) co_return first.error();
  if (first->RefreshIntervalSeconds) {
    if (!ValidRefresh(*first->RefreshIntervalSeconds)) {
      co_return Error::New("bootstrap response refreshIntervalSeconds must be between 5 and 600");
    }
    interval = std::chrono::seconds(*first->RefreshIntervalSeconds);
  }
  // Even a declined snapshot ends the monitor here, since there is no earlier one to keep.
  if (Error err = co_await apply(*first)) co_return err;
  Config last = std::move(first).value();
  std::string last_key = last.ChangeKey();
  Duration next = nextPollInterval(interval, last);

  for (;;) {
    if (!co_await Wait(ctx, clock, next)) co_return ctx->Err();

    auto fetched = co_await fetch(ctx);
    if (!fetched.ok()) {
      // A cancelled context can make the fetch fail too, so it is tested first and its own error
      // is returned instead of the fetch's.
      if (ctx->Done()) co_return ctx->Err();
      if (!fetched.error().Is(kRetryableError)) co_return fetched.error();
      log::Debugf("远程配置暂时不可用，保留当前隧道并等待下次同步: %v", fetched.error());
      next = nextPollInterval(interval, last);
      continue;
    }
    Config snapshot = std::move(fetched).value();

    // The new interval is held aside until the apply succeeds, so a declined snapshot cannot
    // change the polling pace.
    Duration snapshot_interval = interval;
    if (snapshot.RefreshIntervalSeconds) {
      if (!ValidRefresh(*snapshot.RefreshIntervalSeconds)) {
        log::Warnf("远程配置 refreshIntervalSeconds 无效，继续使用上一配置和轮询周期");
        next = nextPollInterval(interval, last);
        continue;
      }
      snapshot_interval = std::chrono::seconds(*snapshot.RefreshIntervalSeconds);
    }

    std::string key = snapshot.ChangeKey();
    // The capability test looks at `last`, the snapshot in use, not the new one. A skipped
    // snapshot is not stored, so once the applied capability nears its expiry each successful poll
    // applies again until one with a later expiry is accepted.
    if (key == last_key && snapshot.fetchedFromEndpoint == last.fetchedFromEndpoint &&
        !shouldRefreshCapability(clock.Now(), last)) {
      next = nextPollInterval(interval, last);
      continue;
    }

    if (Error err = co_await apply(snapshot)) {
      if (ctx->Done()) co_return ctx->Err();
      if (!err.Is(kSnapshotNotApplied)) co_return err;
      log::Warnf("远程配置未应用，继续使用上一配置和轮询周期");
      next = nextPollInterval(interval, last);
      continue;
    }
    // The key was computed before this move, which leaves `snapshot` unusable.
    last = std::move(snapshot);
    last_key = std::move(key);
    interval = snapshot_interval;
    next = nextPollInterval(interval, last);
  }
}

}  // namespace brindlow::bootstrap
