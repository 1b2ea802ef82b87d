/*
 * Turns the OIDC client configuration into an optional dedicated HTTP client and performs the
 * blocking token POST. NewOidcHttpClient() reads the CA file and checks the proxy URL once, up
 * front; PostForm() later applies those settings to a request, or leaves the request's defaults in
 * place when given no client. HTTP error statuses are passed on as ordinary responses, while
 * transport failures and oversized answers become errors.
 */
#include "auth/oidc_http.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "config/v1/common.h"
#include "config/v1/format.h"
#include "net/http/client.h"
#include "net/pem_certificates.h"

namespace brindlow::auth {

using config::v1::Quote;


namespace {

// A CA bundle is a few hundred kilobytes at most; anything larger is not one.
constexpr std::uintmax_t kMaxCaFileSize = 4 << 20;

Result<std::string> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string why = errno != 0 ? std::strerror(errno) : "cannot open";
    // The cast keeps std::tolower defined for characters that would be negative as plain char.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error::New("open " + path + ": " + why);
  }
  // Asking for one byte more than the limit reveals a larger file without reading all of it:
  // exactly 4194304 bytes are accepted, 4194305 are not.
  std::string text(kMaxCaFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the eof and fail bits but not bad, so only bad() means a
  // real read error; gcount() then gives the true length.
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCaFileSize) return Error::New("read " + path + ": file is too large");
  return text;
}

}  // namespace

Result<std::optional<OidcHttpClient>> NewOidcHttpClient(const config::v1::AuthOIDCClientConfig& cfg) {
  using Out = std::optional<OidcHttpClient>;
  // insecureSkipVerify alone still yields a dedicated client. Its roots stay null and its proxy
  // text empty, so the environment's proxy no longer applies.
  if (cfg.TrustedCaFile.empty() && !cfg.InsecureSkipVerify && cfg.ProxyURL.empty()) return Out{};
  OidcHttpClient client;
  if (cfg.InsecureSkipVerify) {
    log::Warnf("oidc insecureSkipVerify is set but ignored: the token endpoint's certificate is always verified");
  }
  if (!cfg.TrustedCaFile.empty()) {
    auto pem = ReadCaFile(cfg.TrustedCaFile);
    if (!pem) {
      return Error::Wrap("failed to read OIDC CA certificate file " + Quote(cfg.TrustedCaFile), pem.error());
    }
    auto roots = std::make_shared<TrustRoots>();
    if (!roots->AddPEM(*pem)) {
      return Error::New("failed to parse OIDC CA certificate from file " + Quote(cfg.TrustedCaFile));
    }
    // The roots are complete before they are stored behind a pointer to const; nothing adds to
    // them through the client afterwards.
    client.roots = std::move(roots);
  }
  if (!cfg.ProxyURL.empty()) {
    // The parse only checks the syntax; the configured text itself is what the client keeps.
    auto parsed = boost::urls::parse_uri_reference(cfg.ProxyURL);
    if (!parsed) {
      return Error::Wrap("failed to parse OIDC proxy URL " + Quote(cfg.ProxyURL),
                         Error::New("parse " + Quote(cfg.ProxyURL) + ": " + parsed.error().message()));
    }
    client.proxy_url = cfg.ProxyURL;
  }
  return Out{std::move(client)};
}

Result<HttpResponse> PostForm(const OidcHttpClient* client, const std::string& url, const std::string& form,
                              const std::string& authorization) {
  net::http::Request req;
  req.method = net::http::Request::Method::kPost;
  req.url = url;
  req.protocols = "http,https";
  req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  if (!authorization.empty()) req.headers.push_back("Authorization: " + authorization);
  req.body = form;
  // A login must not hang on a silent endpoint; the login loop retries.
  req.connect_timeout = std::chrono::seconds(30);
  // The deadline is an absolute time for the whole exchange, so time spent connecting, up to 30
  // seconds, comes out of these 60.
  req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  req.max_body = kMaxTokenResponseSize;
  if (client != nullptr) {
    // An empty proxy text makes curl ignore the environment's proxy settings too.
    req.proxy = client->proxy_url;
    req.only_roots = client->roots;
  }
  // No context: the request is bounded by its own time limits.
  net::http::Response resp = net::http::Perform(nullptr, Executor{}, req);
  // Tested before the general failure, so an answer over the limit is reported by its size and not
  // as a transport error.
  if (resp.too_large) {
    return Error::New("Post " + Quote(url) + ": token response is larger than " +
                      std::to_string(kMaxTokenResponseSize) + " bytes");
  }
  if (resp.failure != net::http::TransportFailure::kNone || resp.read_failed) {
    return Error::New("Post " + Quote(url) + ": " + resp.failure_error.text());
  }
  // The status is copied unjudged; AccessToken() decides whether it is a refusal.
  HttpResponse out;
  out.status = resp.status;
  out.status_text = resp.status_text;
  out.content_type = resp.content_type;
  out.body = std::move(resp.body);
  return out;
}

}  // namespace brindlow::auth
