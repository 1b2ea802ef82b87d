#include "auth/oidc_http.h"

#include <curl/curl.h>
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
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error::New("open " + path + ": " + why);
  }
  std::string text(kMaxCaFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCaFileSize) return Error::New("read " + path + ": file is too large");
  return text;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces the trust store curl prepared with the configured roots only.
CURLcode InstallRoots(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const TrustRoots*>(user);
  X509_STORE* store = roots->NewStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct Transfer {
  HttpResponse resp;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->resp.body.size() + bytes > kMaxTokenResponseSize) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, bytes);
  return bytes;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  std::string_view line = TrimSpace(std::string_view(data, bytes));
  if (line.starts_with("HTTP/")) {
    // A new status line (after a proxy's CONNECT answer, or 100 Continue) starts over.
    auto sp = line.find(' ');
    t->resp.status_text = sp == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(sp + 1)));
    t->resp.content_type.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(TrimSpace(line.substr(0, colon)), "content-type")) {
      std::string_view v = TrimSpace(line.substr(colon + 1));
      v = TrimSpace(v.substr(0, v.find(';')));
      t->resp.content_type = ToLower(v);
    }
  }
  return bytes;
}

}  // namespace

Result<std::optional<OidcHttpClient>> NewOidcHttpClient(const config::v1::AuthOIDCClientConfig& cfg) {
  using Out = std::optional<OidcHttpClient>;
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
    client.roots = std::move(roots);
  }
  if (!cfg.ProxyURL.empty()) {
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
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error::New("Post " + Quote(url) + ": cannot create HTTP request");
  CURL* h = curl.get();

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  std::string auth_header;
  if (!authorization.empty()) {
    auth_header = "Authorization: " + authorization;
    headers = curl_slist_append(headers, auth_header.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A login must not hang on a silent endpoint; the login loop retries.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client != nullptr) {
    // An empty proxy text makes curl ignore the environment's proxy settings too.
    curl_easy_setopt(h, CURLOPT_PROXY, client->proxy_url.c_str());
    if (client->roots) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, InstallRoots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TrustRoots*>(client->roots.get()));
      // Roots differ per client: never reuse a trust decision cached for another one.
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = t.too_large ? "token response is larger than " + std::to_string(kMaxTokenResponseSize) + " bytes"
                      : errbuf[0] != 0 ? std::string(errbuf)
                                       : std::string(curl_easy_strerror(rc));
    return Error::New("Post " + Quote(url) + ": " + why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (t.resp.status_text.empty()) t.resp.status_text = std::to_string(t.resp.status);
  return std::move(t.resp);
}

}  // namespace brindlow::auth
