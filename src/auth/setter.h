// Fills the authentication proofs of outgoing messages: always the login, and pings
// and new work connections when the configuration lists their scopes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/time.h"
#include "msg/msg.h"

namespace brindlow {
class NetRuntime;
namespace config::v1 {
struct AuthClientConfig;
}
}  // namespace brindlow

namespace brindlow::auth {

// Additional scopes with a meaning for the client.
inline constexpr std::string_view kScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view kScopeNewWorkConns = "NewWorkConns";

// Each operation fills fields of the record in place before it is sent. The record
// must stay alive until the returned awaitable completes. Safe to call from several
// tasks at once (heartbeat and work connections share one setter).
class Setter {
 public:
  virtual ~Setter() = default;
  virtual Awaitable<Error> SetLogin(msg::Login& login) = 0;
  virtual Awaitable<Error> SetNewWorkConn(msg::NewWorkConn& conn) = 0;
  virtual Awaitable<Error> SetPing(msg::Ping& ping) = 0;
};

using SetterPtr = std::shared_ptr<Setter>;

// True when scope is one of scopes.
bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

// Builds the setter for the configured method: "token" or "oidc"; any other method
// fails with "unsupported auth method: %s". Token requests of the OIDC method run
// on the runtime's blocking pool; the clock stamps pings and work connections.
Result<SetterPtr> NewAuthSetter(const config::v1::AuthClientConfig& cfg, NetRuntime& runtime,
                                Clock& clock = SystemClock());

}  // namespace brindlow::auth
