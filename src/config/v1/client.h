// A whole tunnel-client configuration text: client-wide settings, proxies, visitors.
#pragma once

#include <vector>

#include "config/v1/common.h"
#include "config/v1/proxy.h"
#include "config/v1/visitor.h"

namespace brindlow::config::v1 {

struct ClientConfig : ClientCommonConfig {
  std::vector<TypedProxyConfig> Proxies;
  std::vector<TypedVisitorConfig> Visitors;
};

}  // namespace brindlow::config::v1

template <>
struct brindlow::json::Record<brindlow::config::v1::ClientConfig> {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr std::string_view type_name = "v1.ClientConfig";
  static constexpr auto fields =
      std::make_tuple(embed<config::v1::ClientCommonConfig>(),
                      field("proxies", &config::v1::ClientConfig::Proxies, kOmitEmpty),
                      field("visitors", &config::v1::ClientConfig::Visitors, kOmitEmpty));
};
