// The JSON field table of Config, for the files that decode or encode it.
#pragma once

#include "base/json.h"
#include "bootstrap/config.h"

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
