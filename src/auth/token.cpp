/*
 * Fills proofs by hashing the shared token with a timestamp through GetAuthKey(). The methods are
 * coroutines that never suspend on other work, but an Asio awaitable starts lazily, so the fields
 * change only once it is awaited.
 */
#include "auth/token.h"

#include "auth/auth_key.h"

namespace brindlow::auth {

TokenAuthSetterVerifier::TokenAuthSetterVerifier(std::vector<std::string> additional_auth_scopes, std::string token,
                                                 Clock& clock)
    : additional_auth_scopes_(std::move(additional_auth_scopes)), token_(std::move(token)), clock_(clock) {}

// The cast drops the fraction: 12.9 seconds since the epoch become 12.
std::int64_t TokenAuthSetterVerifier::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

Awaitable<Error> TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  login.PrivilegeKey = GetAuthKey(token_, login.Timestamp);
  co_return Error{};
}

Awaitable<Error> TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& conn) {
  if (HasScope(additional_auth_scopes_, kScopeNewWorkConns)) {
    // The timestamp must be stored first, because the key is computed over the value the message
    // carries.
    conn.Timestamp = NowUnix();
    conn.PrivilegeKey = GetAuthKey(token_, conn.Timestamp);
  }
  co_return Error{};
}

Awaitable<Error> TokenAuthSetterVerifier::SetPing(msg::Ping& ping) {
  if (HasScope(additional_auth_scopes_, kScopeHeartBeats)) {
    ping.Timestamp = NowUnix();
    ping.PrivilegeKey = GetAuthKey(token_, ping.Timestamp);
  }
  co_return Error{};
}

}  // namespace brindlow::auth
