// The OpenID Connect method: every proof is a newly fetched access token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/client_credentials.h"
#include "auth/setter.h"

namespace brindlow::config::v1 {
struct AuthOIDCClientConfig;
}

namespace brindlow::auth {

class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(std::vector<std::string> additional_auth_scopes, ClientCredentialsConfig token_generator,
                   std::optional<OidcHttpClient> http_client, NetRuntime& runtime);

  // privilege_key = a fresh token; a failed fetch leaves it empty and reads
  // "couldn't generate OIDC token for login: %v".
  Awaitable<Error> SetLogin(msg::Login& login) override;
  // With "NewWorkConns": privilege_key = a fresh token (timestamp stays unset).
  Awaitable<Error> SetNewWorkConn(msg::NewWorkConn& conn) override;
  // With "HeartBeats": privilege_key = a fresh token (timestamp stays unset).
  Awaitable<Error> SetPing(msg::Ping& ping) override;

  const ClientCredentialsConfig& token_generator() const { return source_->config(); }
  // The dedicated HTTP client, or null when the process default one is used.
  const OidcHttpClient* http_client() const { return source_->http_client(); }
  AuthStyle RememberedStyle() const { return source_->RememberedStyle(source_->config().token_url); }

 private:
  // Runs the blocking request on the runtime's pool.
  Awaitable<Result<std::string>> FetchToken();

  const std::vector<std::string> additional_auth_scopes_;
  std::unique_ptr<ClientCredentialsSource> source_;
  NetRuntime& runtime_;
};

// Endpoint parameters are the configured ones plus "audience" when set; the scopes
// are the one configured scope text (also when empty). A dedicated HTTP client is
// made for a CA file, insecureSkipVerify or a proxy URL; its failure reads
// "failed to create OIDC HTTP client: %w".
Result<std::unique_ptr<OidcAuthProvider>> NewOidcAuthSetter(std::vector<std::string> additional_auth_scopes,
                                                            const config::v1::AuthOIDCClientConfig& cfg,
                                                            NetRuntime& runtime);

}  // namespace brindlow::auth
