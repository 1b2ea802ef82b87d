// The rules a visitor connection must pass before it is joined to the proxy's client.
// A pure function over the records, so every rule is tested without a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "msg/msg.h"

namespace brindlow::ryxs {

// What a visitor may reach: a secret proxy as its client registered it.
struct SecretProxyInfo {
  std::string type;  // stcp or sudp
  std::string secret_key;
  std::vector<std::string> allow_users;  // "*" lets every user in
  std::string owner_user;                // the user of the client that registered it
};

// The refusal text for a visitor of `visitor_user`, or no error. `now` is Unix
// seconds; a skew of 0 or less leaves the timestamp unchecked.
Error CheckVisitorConn(const msg::NewVisitorConn& m, const SecretProxyInfo& proxy, std::string_view visitor_user,
                       std::int64_t now, std::chrono::seconds max_clock_skew);

}  // namespace brindlow::ryxs
