// The 3-second status monitor: reads the proxy phases of the live services and
// reports tunnels coming online, going offline or reconnecting. A steady state
// reports nothing.
#pragma once

#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/context.h"
#include "base/time.h"
#include "sub/desktop_emit.h"
#include "sub/node_service.h"

namespace brindlow::sub {

inline constexpr auto kDesktopStatusPeriod = std::chrono::seconds(3);

// Runs until ctx ends. `services` and `configs` are the runtime's current lists,
// replaced (never changed in place) under `mu`; the monitor copies the two
// references under `mu` and asks the services without it.
Awaitable<void> runDesktopProxyStatusMonitor(ContextPtr ctx, std::mutex& mu,
                                             const std::shared_ptr<const ServiceList>& services,
                                             const std::shared_ptr<const ConfigList>& configs,
                                             const DesktopEmitter& emit, Clock& clock = SystemClock());

}  // namespace brindlow::sub
