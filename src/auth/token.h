// The shared-token method: every proof is the digest of the token and a timestamp.
#pragma once

#include <string>
#include <vector>

#include "auth/setter.h"

namespace brindlow::auth {

class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(std::vector<std::string> additional_auth_scopes, std::string token,
                          Clock& clock = SystemClock());

  // privilege_key over the login's own timestamp (the caller sets it first).
  Awaitable<Error> SetLogin(msg::Login& login) override;
  // With "NewWorkConns": a fresh timestamp and the key over it; otherwise untouched.
  Awaitable<Error> SetNewWorkConn(msg::NewWorkConn& conn) override;
  // With "HeartBeats": a fresh timestamp and the key over it; otherwise untouched.
  Awaitable<Error> SetPing(msg::Ping& ping) override;

 private:
  std::int64_t NowUnix() const;

  const std::vector<std::string> additional_auth_scopes_;
  const std::string token_;
  Clock& clock_;
};

}  // namespace brindlow::auth
