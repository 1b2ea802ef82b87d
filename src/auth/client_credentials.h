// The OAuth 2.0 client-credentials grant: one POST to the token endpoint per token.
// Blocking; callers run it on the blocking pool.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/oidc_http.h"
#include "base/error.h"

namespace brindlow::auth {

// What the request is made of.
struct ClientCredentialsConfig {
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;  // joined by single spaces into "scope"
  std::string token_url;
  std::map<std::string, std::string> endpoint_params;  // extra form fields
};

// How the client authenticates to the endpoint.
enum class AuthStyle { kUnknown, kInHeader, kInParams };

// Form text of the fields, keys in ascending order, each part escaped as a URL
// query component (space as '+').
std::string EncodeForm(const std::map<std::string, std::string>& fields);
std::string QueryEscape(std::string_view s);

class ClientCredentialsSource {
 public:
  // `client` absent: the process default HTTP client.
  ClientCredentialsSource(ClientCredentialsConfig cfg, std::optional<OidcHttpClient> client);

  // Fetches a new access token (never cached). The first request of a token URL
  // tries HTTP Basic, then once more with client_id/client_secret as form fields;
  // the style that worked is used alone from then on.
  Result<std::string> Token();

  const ClientCredentialsConfig& config() const { return cfg_; }
  const OidcHttpClient* http_client() const { return client_ ? &*client_ : nullptr; }
  AuthStyle RememberedStyle(const std::string& token_url) const;

 private:
  Result<std::string> RoundTrip(std::map<std::string, std::string> form, AuthStyle style) const;

  const ClientCredentialsConfig cfg_;
  const std::optional<OidcHttpClient> client_;
  mutable std::mutex mu_;
  std::map<std::string, AuthStyle> styles_;  // per token URL; guarded by mu_
};

}  // namespace brindlow::auth
