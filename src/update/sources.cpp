/*
 * Builds the addresses the updater asks and judges the ones it is given. Settings come from the
 * environment or the build, a default address is made from them with its placeholders still in
 * place, and once those are filled in the address is expanded into an ordered list of candidates.
 * The functions share no state; the ReleaseSources value is handed from one to the next.
 */
#include "update/sources.h"

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "base/strings.h"

namespace brindlow::update {

namespace {

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next item is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A blank variable counts as unset and cannot empty a setting.
  return v != nullptr && !TrimSpace(v).empty() ? std::string(TrimSpace(v)) : fallback;
}

}  // namespace

ReleaseSources DefaultReleaseSources() {
  ReleaseSources s;
  s.host = EnvOr("BRINDLOW_UPDATE_RELEASE_HOST", BRINDLOW_UPDATE_RELEASE_HOST);
  s.owner = EnvOr("BRINDLOW_UPDATE_OWNER", BRINDLOW_UPDATE_OWNER);
  // The variable replaces the whole built-in list; the value "," is not blank yet splits into
  // nothing, which leaves no mirrors.
  s.mirrors = SplitList(EnvOr("BRINDLOW_UPDATE_MIRRORS", BRINDLOW_UPDATE_MIRRORS));
  return s;
}

std::string DefaultManifestURL(const ReleaseSources& sources) {
  return "https://" + sources.host + "/" + sources.owner +
         "/Brindlow-App/releases/latest/download/ryxc-update-{os}-{arch}.json";
}

std::string DesktopManifestURL(const ReleaseSources& sources) {
  return "https://" + sources.host + "/" + sources.owner +
         "/Brindlow-App/releases/latest/download/desktop-update-{os}-{arch}.json";
}

Error validateHTTPS(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !EqualFold(u->scheme(), "https") || !u->has_authority() || u->encoded_host().empty()) {
    return Error::New("update endpoint must use HTTPS");
  }
  return {};
}

// Has to run before githubEndpointCandidates, because braces are not legal in a URI and an address
// still holding them would not parse.
std::string manifestURLForPlatform(std::string_view address, std::string_view os, std::string_view arch) {
  return ReplaceAll(ReplaceAll(address, "{os}", os), "{arch}", arch);
}

std::vector<std::string> githubEndpointCandidates(std::string_view address, const ReleaseSources& sources) {
  std::vector<std::string> out;
  auto u = boost::urls::parse_uri(address);
  if (u && !sources.host.empty() && EqualFold(u->encoded_host(), sources.host)) {
    for (std::string_view prefix : sources.mirrors) {
      while (prefix.ends_with('/')) prefix.remove_suffix(1);
      out.push_back(std::string(prefix) + "/" + std::string(address));
    }
  }
  out.emplace_back(address);
  return out;
}

std::string endpointHost(std::string_view address) {
  auto u = boost::urls::parse_uri_reference(address);
  if (!u || u->encoded_host_and_port().empty()) return "update endpoint";
  return std::string(u->encoded_host_and_port());
}

}  // namespace brindlow::update
