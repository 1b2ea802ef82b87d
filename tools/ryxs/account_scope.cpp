/*
 * Decides what a user may claim by comparing strings, with no state kept between calls. The
 * proxy-name check takes the user name exactly as given. The domain check builds the user's zone
 * first, then asks whether the lower-cased domain is that zone or lies under it.
 */
#include "ryxs/account_scope.h"

#include <algorithm>

#include "base/strings.h"

namespace brindlow::ryxs {

namespace {

// Longest DNS label.
constexpr std::size_t kMaxLabel = 63;

// Upper case is refused rather than folded, and so is a dot; 63 characters pass and 64 do not.
bool IsZoneLabel(std::string_view name) {
  if (name.empty() || name.size() > kMaxLabel) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Error CheckAccountProxyName(std::string_view user, std::string_view proxy_name) {
  // For user "ann", "ann.web" passes, "ann." fails for having nothing after the dot, and
  // "anna.web" fails because 'a' stands where the dot must be. The size test comes first and keeps
  // the index in range.
  const bool own = proxy_name.size() > user.size() + 1 && proxy_name.starts_with(user) &&
                   proxy_name[user.size()] == '.';
  if (own) return {};
  return Error::New("proxy name [" + std::string(proxy_name) + "] refused: the proxy names of user [" +
                    std::string(user) + "] begin with \"" + std::string(user) + ".\"");
}

std::string AccountDomainZone(std::string_view user, std::string_view subdomain_host) {
  if (!IsZoneLabel(user) || subdomain_host.empty()) return {};
  return std::string(user) + "." + ToLower(subdomain_host);
}

Error CheckAccountDomain(std::string_view user, std::string_view subdomain_host, std::string_view domain) {
  const std::string refused = "domain [" + std::string(domain) + "] refused: ";
  if (subdomain_host.empty()) return Error::New(refused + "this server gives users no domains (it has no subDomainHost)");
  const std::string zone = AccountDomainZone(user, subdomain_host);
  if (zone.empty()) {
    return Error::New(refused + "user [" + std::string(user) +
                      "] has no domains (only a user named as one lower-case DNS label has)");
  }
  std::string name = ToLower(domain);
  // One leading "*." is dropped, so a wildcard is judged by the name it covers.
  if (name.starts_with("*.")) name.erase(0, 2);
  // With zone "ann.ex.org", "a.ann.ex.org" is inside but "joann.ex.org" is not: 'o', not a dot,
  // comes before the suffix.
  const bool inside = name == zone || (name.size() > zone.size() && name.ends_with(zone) &&
                                       name[name.size() - zone.size() - 1] == '.');
  if (inside) return {};
  return Error::New(refused + "user [" + std::string(user) + "] may use only " + zone +
                    " and the domains under it");
}

}  // namespace brindlow::ryxs
