// Checks of completed client configurations, with their exact messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/v1/client.h"

namespace brindlow::config::validation {

// Problems that do not stop a configuration from being used.
using Warnings = std::vector<std::string>;
using ProxyList = std::vector<std::shared_ptr<v1::ProxyConfigurer>>;
using VisitorList = std::vector<std::shared_ptr<v1::VisitorConfigurer>>;

inline constexpr std::size_t kTotalAnnotationSizeLimitB = 256 * 1024;

Error ValidateAnnotations(const v1::StringMap& annotations);
Error ValidateClientPluginOptions(const v1::ClientPluginOptions& options);
Error ValidateProxyConfigurerForClient(const v1::ProxyConfigurer& proxy);
Error ValidateVisitorConfigurer(const v1::VisitorConfigurer& visitor);
// Several failures come back as one error, their texts joined by line breaks.
std::pair<Warnings, Error> ValidateClientCommonConfig(const v1::ClientCommonConfig& common);
std::pair<Warnings, Error> ValidateAllClientConfig(const v1::ClientCommonConfig* common,
                                                   const ProxyList& proxies,
                                                   const VisitorList& visitors);

// "%s: port number %d must be in the range 0..65535" when the port is out of range.
Error ValidatePort(std::int64_t port, std::string_view field);

// The qualified-name rules of label keys; each violation as a rule text.
std::vector<std::string> IsQualifiedName(std::string_view value);

}  // namespace brindlow::config::validation
