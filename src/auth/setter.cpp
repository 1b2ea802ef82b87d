/*
 * Picks the authentication method named in the configuration and returns its provider behind the
 * shared Setter interface. The providers use HasScope(), an exact, case-sensitive match, to decide
 * whether pings and work connections get a proof.
 */
#include "auth/setter.h"

#include <algorithm>

#include "auth/oidc.h"
#include "auth/token.h"
#include "config/v1/common.h"

namespace brindlow::auth {

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

Result<SetterPtr> NewAuthSetter(const config::v1::AuthClientConfig& cfg, NetRuntime& runtime, Clock& clock) {
  if (cfg.Method == "oidc") {
    auto oidc = NewOidcAuthSetter(cfg.AdditionalScopes, cfg.OIDC, runtime);
    if (!oidc) return oidc.error();
    // The unique_ptr gives up its provider to the shared_ptr here.
    return SetterPtr(std::move(*oidc));
  }
  if (cfg.Method == "token") {
    return SetterPtr(std::make_shared<TokenAuthSetterVerifier>(cfg.AdditionalScopes, cfg.Token, clock));
  }
  return Error::New("unsupported auth method: " + cfg.Method);
}

}  // namespace brindlow::auth
