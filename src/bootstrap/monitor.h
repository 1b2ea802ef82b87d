// The polling loop that keeps a running client in step with the configuration
// service: fetch and apply a first snapshot, then fetch again at the interval the
// service asks for, applying a snapshot only when it changed, came from another
// endpoint, or carries a run-time capability that is about to expire.
#pragma once

#include <functional>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bootstrap/config.h"

namespace brindlow::bootstrap {

// Fetches one snapshot (the caller's operation).
using MonitorFetch = std::function<Awaitable<Result<Config>>(ContextPtr)>;
// Applies one snapshot; ErrSnapshotNotApplied (anywhere in the chain) declines it
// and keeps the previous one.
using MonitorApply = std::function<Awaitable<Error>(const Config&)>;

// Runs until ctx ends (its error is returned) or a fatal error: any failure of the
// first fetch or apply, a later fetch failure that is not retryable, a later apply
// failure other than a refusal. `interval` is used when positive, else 10 s. Fetch
// and apply run on the calling task, one at a time.
Awaitable<Error> Monitor(ContextPtr ctx, Duration interval, MonitorFetch fetch, MonitorApply apply,
                         Clock& clock = SystemClock());

// The delay before the next poll: at most 10 s while the snapshot announces an
// endpoint other than the one it came from, so the switch happens soon.
Duration nextPollInterval(Duration interval, const Config& snapshot);

// Whether the snapshot's run-time capability expires within five minutes of now (and
// so has to be applied again even when nothing else changed).
bool shouldRefreshCapability(Clock::TimePoint now, const Config& snapshot);

}  // namespace brindlow::bootstrap
