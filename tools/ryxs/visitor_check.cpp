/*
 * Decides whether a visitor may be joined to a secret proxy, testing in turn the timestamp, the
 * sign key and the user. The first rule that fails gives the refusal text.
 */
#include "ryxs/visitor_check.h"

#include <algorithm>

#include "ryxs/login_check.h"

namespace brindlow::ryxs {

Error CheckVisitorConn(const msg::NewVisitorConn& m, const SecretProxyInfo& proxy, std::string_view visitor_user,
                       std::int64_t now, std::chrono::seconds max_clock_skew) {
  if (max_clock_skew.count() > 0) {
    // Negative times first: the difference could not be taken without overflow.
    const bool negative = m.Timestamp < 0 || now < 0;
    // The limit itself still passes: with 120 s allowed and now at 1000, a timestamp of 880 is
    // accepted and 879 refused.
    const std::int64_t skew = negative ? 0 : (m.Timestamp > now ? m.Timestamp - now : now - m.Timestamp);
    if (negative || skew > max_clock_skew.count()) {
      return Error::New("visitor connection refused: its timestamp is more than " +
                        std::to_string(max_clock_skew.count()) + " s away from the server's time");
    }
  }
  if (!PrivilegeKeyMatches(proxy.secret_key, m.Timestamp, m.SignKey)) {
    return Error::New("visitor connection refused: invalid sign key for proxy [" + m.ProxyName + "]");
  }
  // The owner's user needs no entry in allow_users, so an empty list admits that user alone.
  if (visitor_user == proxy.owner_user) return {};
  const auto& allowed = proxy.allow_users;
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return {};
  if (std::find(allowed.begin(), allowed.end(), visitor_user) != allowed.end()) return {};
  return Error::New("visitor connection refused: user [" + std::string(visitor_user) +
                    "] is not allowed to visit proxy [" + m.ProxyName + "]");
}

}  // namespace brindlow::ryxs
