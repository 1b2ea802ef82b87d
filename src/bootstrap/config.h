// One configuration snapshot as the configuration service sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindlow::bootstrap {

struct Config {
  std::string Version;
  std::string TunnelVersion;
  std::string BootstrapEndpoint;
  std::optional<std::int64_t> RefreshIntervalSeconds;
  std::string RuntimeCapability;
  std::int64_t RuntimeCapabilityExpiresAt = 0;
  std::string Content;
  std::string SHA256;
  std::vector<Config> Configs;
  // Set by the client on the top-level snapshot; never serialised.
  std::string fetchedFromEndpoint;

  // The configuration texts: each child's Content (one level) when there are
  // children, else the top-level Content alone.
  std::vector<std::string> Contents() const;
  // Identifies the snapshot for change detection. The run-time capability, its
  // expiry, the content itself and where it was fetched from are not part of it.
  std::string ChangeKey() const;
};

// Checks versions, announced endpoints and the SHA-256 of every content.
Error verifyConfig(const Config& cfg);

// Decodes and encodes the service's JSON form.
Error DecodeConfigJSON(std::string_view text, Config& out);
std::string EncodeConfigJSON(const Config& cfg);

}  // namespace brindlow::bootstrap
