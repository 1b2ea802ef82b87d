/*
 * Decides whether a Proxy-Authorization value matches the configured user and password, giving up
 * at the first step that cannot be parsed.
 */
#include "client/plugin/proxy_auth.h"

#include "client/admin/auth.h"
#include "net/proxy/base64.h"

namespace brindlow::plugin {

ProxyAuth CheckProxyAuth(std::string_view user, std::string_view password, std::string_view header) {
  if (user.empty() && password.empty()) return ProxyAuth::kPass;
  const auto blank = header.find(' ');
  if (blank == std::string_view::npos) return ProxyAuth::kFail;
  const auto decoded = net::proxy::DecodeBase64(header.substr(blank + 1));
  if (!decoded) return ProxyAuth::kFail;
  // "Basic dTpwOnE=" decodes to "u:p:q", which gives user "u" and password "p:q": a password may
  // hold colons, a user name may not.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return ProxyAuth::kFail;
  // Both comparisons run whatever the first one gave.
  const bool user_ok = admin::SameSecret(std::string_view(*decoded).substr(0, colon), user);
  const bool password_ok = admin::SameSecret(std::string_view(*decoded).substr(colon + 1), password);
  return user_ok & password_ok ? ProxyAuth::kPass : ProxyAuth::kFailDelayed;
}

}  // namespace brindlow::plugin
