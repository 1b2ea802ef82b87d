// From the configuration texts of the configuration service (one per server node)
// to validated, completed configurations, one per text and in the same order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/v1/client.h"
#include "config/validation/validation.h"

namespace brindlow::config {

// One validated node.
struct serviceConfig {
  v1::ClientCommonConfig cfg;
  validation::ProxyList proxyCfgs;
  validation::VisitorList visitorCfgs;

  // The node as one client configuration record (deep copies), e.g. for printing.
  v1::ClientConfig ToClientConfig() const;
};

struct parsedClient {
  v1::ClientCommonConfig cfg;
  validation::ProxyList proxyCfgs;
  validation::VisitorList visitorCfgs;
};

// Parses every text, then validates every result; the first failure is returned
// and nothing is kept. Warnings are printed to standard output.
Result<std::vector<serviceConfig>> serviceConfigsFromContents(const std::vector<std::string>& contents);

// Decodes one text strictly and completes it; includes are refused.
Result<parsedClient> parseClientContent(std::string_view content);

// Applies the feature gates of the text, validates, and prints warnings as
// "WARNING: ...".
Error validateClient(const v1::ClientCommonConfig* common, const validation::ProxyList& proxies,
                     const validation::VisitorList& visitors);

}  // namespace brindlow::config
