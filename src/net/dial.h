// One connection to a server: options collected per connection, before-hooks that
// prepare the dial context, the transport dial, then after-hooks that wrap or
// prepare the connection (proxy handshake, TLS marker byte, TLS, WebSocket), run in
// ascending priority; equal priorities run in the order they were added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

struct ProxyAuth {
  std::string username;
  std::string password;
};

// Values a dial carries to its hooks ("proxyAuth"); a fresh, empty table per dial.
struct DialMetadata {
  std::optional<ProxyAuth> proxy_auth;
};
inline constexpr ContextKey<DialMetadata> kDialMetadata{"dialMetadata"};

using BeforeHook = std::function<ContextPtr(ContextPtr ctx, const std::string& address)>;

// Receives the connection made so far in `conn` and leaves there the connection the
// next hook gets (a wrapping hook moves it into its wrapper first, so that on failure
// the dial closes the whole stack). Returns the context for the next hook.
using AfterHookFn = std::function<Awaitable<Result<ContextPtr>>(ContextPtr ctx, ConnPtr& conn, const std::string& address)>;

struct AfterHook {
  std::uint64_t priority = 0;
  std::string name;  // for logs and diagnostics
  AfterHookFn fn;
};

inline constexpr std::uint64_t kHighestHookPriority = std::numeric_limits<std::uint64_t>::max();

struct DialSettings {
  std::string protocol = "tcp";
  // Bounds the whole dial: the connect and every after-hook (zero: no bound).
  std::chrono::milliseconds timeout{30000};
  std::chrono::seconds keepalive{0};
  std::optional<std::string> local_ip;
  std::string proxy_type;
  std::string proxy_address;
  std::vector<BeforeHook> before_hooks;
  std::vector<AfterHook> after_hooks;

  void AddAfterHook(std::uint64_t priority, std::string name, AfterHookFn fn) {
    after_hooks.push_back({priority, std::move(name), std::move(fn)});
  }
};

// The after-hooks in the order Dial runs them.
std::vector<const AfterHook*> HookRunOrder(const std::vector<AfterHook>& hooks);

// Dials address ("host:port") as the settings say. A failing hook closes the
// connection made so far and its error is returned. When the time-out passes first,
// the connection is closed and the error (kind kTimeout) names the step that waited:
// "dial tcp <target>: i/o timeout" for the connect, "dial <address>: the <hook> step
// did not finish within <time-out>: i/o timeout" for a hook.
Awaitable<Result<ConnPtr>> Dial(ContextPtr ctx, std::string address, const DialSettings& settings);

}  // namespace brindlow::net
