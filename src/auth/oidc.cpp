#include "auth/oidc.h"

#include "base/runtime.h"
#include "config/v1/common.h"

namespace brindlow::auth {

OidcAuthProvider::OidcAuthProvider(std::vector<std::string> additional_auth_scopes,
                                   ClientCredentialsConfig token_generator, std::optional<OidcHttpClient> http_client,
                                   NetRuntime& runtime)
    : additional_auth_scopes_(std::move(additional_auth_scopes)),
      source_(std::make_unique<ClientCredentialsSource>(std::move(token_generator), std::move(http_client))),
      runtime_(runtime) {}

Awaitable<Result<std::string>> OidcAuthProvider::FetchToken() {
  // Only a plain pointer crosses into the pool job. GCC 12 destroys a capturing lambda
  // that is written inside a co_await expression twice (NetRuntime::Blocking holds
  // one), which is harmless for a pointer and fatal for a shared_ptr. The job always
  // runs to its end before this await completes, and the provider outlives the await.
  ClientCredentialsSource* source = source_.get();
  auto job = [source](const ContextPtr&) { return source->Token(); };
  // Under the runtime's root context, so that stopping the runtime refuses new requests.
  auto fetch = runtime_.Blocking(runtime_.context(), job);
  auto fetched = co_await std::move(fetch);
  co_return fetched;
}

Awaitable<Error> OidcAuthProvider::SetLogin(msg::Login& login) {
  auto token = co_await FetchToken();
  if (!token) co_return Error::New("couldn't generate OIDC token for login: " + token.error().text());
  login.PrivilegeKey = std::move(*token);
  co_return Error{};
}

Awaitable<Error> OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& conn) {
  if (!HasScope(additional_auth_scopes_, kScopeNewWorkConns)) co_return Error{};
  auto token = co_await FetchToken();
  if (!token) co_return Error::New("couldn't generate OIDC token for login: " + token.error().text());
  conn.PrivilegeKey = std::move(*token);
  co_return Error{};
}

Awaitable<Error> OidcAuthProvider::SetPing(msg::Ping& ping) {
  if (!HasScope(additional_auth_scopes_, kScopeHeartBeats)) co_return Error{};
  auto token = co_await FetchToken();
  if (!token) co_return Error::New("couldn't generate OIDC token for login: " + token.error().text());
  ping.PrivilegeKey = std::move(*token);
  co_return Error{};
}

Result<std::unique_ptr<OidcAuthProvider>> NewOidcAuthSetter(std::vector<std::string> additional_auth_scopes,
                                                            const config::v1::AuthOIDCClientConfig& cfg,
                                                            NetRuntime& runtime) {
  ClientCredentialsConfig gen;
  gen.client_id = cfg.ClientID;
  gen.client_secret = cfg.ClientSecret;
  gen.scopes = {cfg.Scope};
  gen.token_url = cfg.TokenEndpointURL;
  gen.endpoint_params = std::map<std::string, std::string>(cfg.AdditionalEndpointParams.begin(),
                                                           cfg.AdditionalEndpointParams.end());
  if (!cfg.Audience.empty()) gen.endpoint_params["audience"] = cfg.Audience;

  auto client = NewOidcHttpClient(cfg);
  if (!client) return Error::Wrap("failed to create OIDC HTTP client", client.error());
  return std::make_unique<OidcAuthProvider>(std::move(additional_auth_scopes), std::move(gen), std::move(*client),
                                            runtime);
}

}  // namespace brindlow::auth
