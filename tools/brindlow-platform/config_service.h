// The configuration service's answers: from one request body (and the caller's
// address) to one HTTP status and JSON envelope. No sockets here; the HTTPS
// server hands requests in, and the password check runs where the caller says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/time.h"
#include "accounts.h"
#include "node_text.h"
#include "sign_in_limiter.h"

namespace brindlow::platform {

// Codes of refused requests (sent in "code" instead of a success code).
inline constexpr std::string_view kCodeAuthFailed = "RYXC_CONFIG_AUTH_FAILED";
inline constexpr std::string_view kCodeRateLimited = "RYXC_CONFIG_RATE_LIMITED";
inline constexpr std::string_view kCodeNoTunnels = "RYXC_CONFIG_NO_TUNNELS";
inline constexpr std::string_view kCodeServerNotFound = "RYXC_CONFIG_SERVER_NOT_FOUND";
inline constexpr std::string_view kCodeVersionUnsupported = "RYXC_CONFIG_VERSION_UNSUPPORTED";
inline constexpr std::string_view kCodeBadRequest = "RYXC_CONFIG_BAD_REQUEST";

struct ServiceReply {
  int status = 200;
  std::string body;  // JSON envelope
  std::int64_t retry_after = 0;  // seconds, sent as Retry-After when positive
};

// Checks a password against a stored hash; slow on purpose, so the server runs it
// off the network thread.
using PasswordCheck = std::function<Awaitable<bool>(std::string password, std::string stored_hash)>;

struct ServiceOptions {
  Clock* clock = &SystemClock();
  std::string capability_key;
  std::chrono::seconds capability_ttl{3600};
  std::string alt_endpoint;  // announced for announceEndpoint = "alt"; empty when no second listener
  std::vector<NodeAccess> nodes;
  SignInLimits limits;
  PasswordCheck check_password;
};

class ConfigService {
 public:
  explicit ConfigService(ServiceOptions opts);

  // Accounts in force from now on (a reload); requests already past the password
  // check finish with the accounts they started with.
  void SetAccounts(std::shared_ptr<const Accounts> accounts) { accounts_ = std::move(accounts); }

  Awaitable<ServiceReply> Handle(std::string body, std::string remote_ip);

 private:
  ServiceReply Snapshot(const Account& account, const std::string& remote_ip);

  ServiceOptions opts_;
  std::shared_ptr<const Accounts> accounts_;
  SignInLimiter limiter_;
  std::string dummy_hash_;  // checked for unknown accounts, so timing does not tell them apart
};

// {"code":...,"message":...} with Go-compatible escaping.
std::string Envelope(std::string_view code, std::string_view message);

}  // namespace brindlow::platform
