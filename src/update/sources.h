// Where releases come from: the public release host, its owner, and the mirror
// prefixes tried before it. Build settings, overridable through the environment
// (for tests and the demo):
//   BRINDLOW_UPDATE_RELEASE_HOST  host name of the public release host
//   BRINDLOW_UPDATE_OWNER         owner part of the default manifest address
//   BRINDLOW_UPDATE_MIRRORS       mirror prefixes separated by white space or ","
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow::update {

struct ReleaseSources {
  std::string host;                  // compared without regard to case
  std::string owner;
  std::vector<std::string> mirrors;  // each an HTTPS prefix ending in "/"
};

// The built-in settings with the environment's overrides applied.
ReleaseSources DefaultReleaseSources();

// "https://" host "/" owner "/Brindlow-App/releases/latest/download/ryxc-update-{os}-{arch}.json"
std::string DefaultManifestURL(const ReleaseSources& sources);
// The desktop's: the same with "desktop-update-{os}-{arch}.json".
std::string DesktopManifestURL(const ReleaseSources& sources);

// "update endpoint must use HTTPS" unless the address parses with scheme https and a host.
Error validateHTTPS(std::string_view address);

// Every "{os}" and "{arch}" replaced.
std::string manifestURLForPlatform(std::string_view address, std::string_view os, std::string_view arch);

// The mirrors (prefix without its trailing "/", then "/", then the address) and
// last the address itself, for an address on the release host; else the address alone.
std::vector<std::string> githubEndpointCandidates(std::string_view address, const ReleaseSources& sources);

// The host (with port) of the address, or "update endpoint" when it has none.
std::string endpointHost(std::string_view address);

}  // namespace brindlow::update
