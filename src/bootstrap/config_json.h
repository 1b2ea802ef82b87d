// The JSON field table of Config, for the files that decode or encode it.
#pragma once

#include "base/json.h"
#include "bootstrap/config.h"

namespace brindlow::bootstrap {

// Snapshots nest through "configs"; a service uses one level of children. Deeper
// trees are refused before decoding, whose recursion would otherwise be bounded
// only by the stack.
inline constexpr int kMaxSnapshotNesting = 32;

// True when no chain of "configs" (in any letter case) is deeper than the bound.
bool WithinSnapshotNesting(const json::Value& snapshot);

}  // namespace brindlow::bootstrap

template <>
struct brindlow::json::Record<brindlow::bootstrap::Config> {
  using C = brindlow::bootstrap::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      json::field("version", &C::Version), json::field("tunnelVersion", &C::TunnelVersion, json::kOmitEmpty),
      json::field("bootstrapEndpoint", &C::BootstrapEndpoint, json::kOmitEmpty),
      json::field("refreshIntervalSeconds", &C::RefreshIntervalSeconds, json::kOmitEmpty),
      json::field("runtimeCapability", &C::RuntimeCapability, json::kOmitEmpty),
      json::field("runtimeCapabilityExpiresAt", &C::RuntimeCapabilityExpiresAt, json::kOmitEmpty),
      json::field("content", &C::Content), json::field("sha256", &C::SHA256),
      json::field("configs", &C::Configs, json::kOmitEmpty));
};
