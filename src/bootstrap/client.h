// The configuration-service client: posts the account to the configuration
// endpoint over HTTPS, checks the returned snapshot and classifies every failure.
// The service may announce another endpoint; the client moves there only once a
// snapshot fetched from it has been applied (CommitBootstrapEndpoint).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/config.h"
#include "bootstrap/endpoint.h"
#include "bootstrap/errors.h"
#include "bootstrap/https_exchange.h"

namespace brindlow {
class NetRuntime;
}

namespace brindlow::bootstrap {

// The built-in endpoint (a build setting).
std::string_view DefaultEndpoint();

// A response body is never read past this many bytes (8 MiB + 1).
inline constexpr std::size_t kMaxResponseRead = 8 * 1024 * 1024 + 1;

// How requests are carried. Certificate verification is always on.
struct HttpClient {
  std::chrono::milliseconds timeout{0};  // whole exchange, redirects and body included
  std::string extra_ca_file;             // PEM file trusted in addition to the system roots
  RedirectHook check_redirect;           // asked after our own redirect policy passed
};

struct Credentials {
  std::string Username;
  std::string Password;
};

struct FetchRequest {
  std::string Version;
  std::string ClientVersion;
  Credentials Credential;
};

// Checks that both are given (after trimming).
Error validateCredentials(std::string_view username, std::string_view password);

class Client {
  struct Private {};

 public:
  Client(Private, NetRuntime& runtime, std::string endpoint, HttpClient http,
         std::shared_ptr<const ExtraRoots> extra_roots, std::string api_version);

  // Fetches one verified snapshot, from the pending endpoint first when one is
  // waiting (falling back to the current one while the context lives).
  Awaitable<Result<Config>> Fetch(ContextPtr ctx, std::string username, std::string password);

  // Records the endpoint a just-applied snapshot announced, and completes the
  // switch when that snapshot came from the pending endpoint.
  Error CommitBootstrapEndpoint(const Config& cfg);

  std::string endpoint() const;
  std::string pendingEndpoint() const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(NetRuntime&, std::string_view, std::optional<HttpClient>,
                                                    std::chrono::milliseconds, std::string_view);
  Awaitable<Result<Config>> fetchAt(const ContextPtr& ctx, const std::string& url, const Credentials& creds);

  mutable std::shared_mutex endpointMu_;
  std::string endpoint_;
  std::string pendingEndpoint_;
  HttpClient httpClient_;
  std::string apiVersion_;
  NetRuntime& runtime_;
  std::shared_ptr<const ExtraRoots> extra_roots_;
};

// `http` is copied, never changed: a missing or non-positive time-out becomes
// `timeout` (15 s when that is not positive either), and its redirect hook runs
// after our own policy. An empty `api_version` becomes "v1".
Result<std::shared_ptr<Client>> NewClient(NetRuntime& runtime, std::string_view endpoint,
                                          std::optional<HttpClient> http, std::chrono::milliseconds timeout,
                                          std::string_view api_version);

}  // namespace brindlow::bootstrap
