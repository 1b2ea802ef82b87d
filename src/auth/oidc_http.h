// The HTTP side of the token endpoint: which client carries the request (the
// process default, or a dedicated one with its own trust roots and proxy) and one
// blocking form POST over libcurl. Runs on the blocking pool, never on the network
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace brindlow::config::v1 {
struct AuthOIDCClientConfig;
}

namespace brindlow::net {
class PemCertificates;
}  // namespace brindlow::net

namespace brindlow::auth {

// The CA file given for the token endpoint: the only roots its connections trust.
using TrustRoots = net::PemCertificates;

// Settings of the dedicated client. The process default client is "no settings":
// system trust roots and the proxy of the environment.
struct OidcHttpClient {
  std::shared_ptr<const TrustRoots> roots;  // nullptr: system roots
  std::string proxy_url;                    // empty: no proxy at all (the environment is not consulted)
};

// Builds the dedicated client when the configuration asks for one (CA file,
// insecureSkipVerify or proxy URL), nothing otherwise. Errors are the bare causes
// ("failed to read OIDC CA certificate file %q: %w", "failed to parse OIDC CA
// certificate from file %q", "failed to parse OIDC proxy URL %q: %w"); the caller
// wraps them. Verification is never switched off: insecureSkipVerify is accepted
// for compatibility, logged as ignored, and the certificate is still checked.
Result<std::optional<OidcHttpClient>> NewOidcHttpClient(const config::v1::AuthOIDCClientConfig& cfg);

struct HttpResponse {
  long status = 0;
  std::string status_text;   // "401 Unauthorized" (reason phrase when the server sent one)
  std::string content_type;  // without parameters, lower-case
  std::string body;          // at most kMaxTokenResponseSize bytes
};

// Token answers are small; a larger one is cut off here.
inline constexpr std::size_t kMaxTokenResponseSize = 1 << 20;

// POSTs an application/x-www-form-urlencoded body. `client` null means the process
// default client. `authorization` is sent as the Authorization header when not empty.
// Transport failures read `Post "URL": reason`.
Result<HttpResponse> PostForm(const OidcHttpClient* client, const std::string& url, const std::string& form,
                              const std::string& authorization);

}  // namespace brindlow::auth
