// What a visitor connection must prove before the server joins it to a secret proxy.
#include <limits>

#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "ryxs/visitor_check.h"

namespace brindlow::ryxs {
namespace {

constexpr std::int64_t kNow = 1700000000;

TEST(CheckVisitorConn, RefusesWhatTheProxyOwnerDidNotAllow) {
  SecretProxyInfo proxy{"stcp", "sk", {"bob", "dave"}, "alice"};
  // "*" in the list admits a user who is not named. The owner, "alice", is in neither list and is
  // still accepted.
  SecretProxyInfo open_to_all{"stcp", "sk", {"*"}, "alice"};
  struct Case {
    const char* name;
    const SecretProxyInfo* proxy;
    std::string user;
    std::string key_secret;  // the secret the sign key is made with
    std::int64_t ts;
    std::string want;  // empty: accepted
  };
  const std::string bad_key = "visitor connection refused: invalid sign key for proxy [alice.web]";
  const std::string too_far = "visitor connection refused: its timestamp is more than 900 s away from the server's time";
  const std::vector<Case> cases = {
      {"allowed user", &proxy, "bob", "sk", kNow, ""},
      {"second allowed user", &proxy, "dave", "sk", kNow, ""},
      {"the owner itself", &proxy, "alice", "sk", kNow, ""},
      {"everyone allowed", &open_to_all, "carol", "sk", kNow, ""},
      {"user not listed", &proxy, "carol", "sk", kNow,
       "visitor connection refused: user [carol] is not allowed to visit proxy [alice.web]"},
      {"no user when users are listed", &proxy, "", "sk", kNow,
       "visitor connection refused: user [] is not allowed to visit proxy [alice.web]"},
      {"wrong secret", &proxy, "bob", "other", kNow, bad_key},
      {"wrong secret for the owner too", &proxy, "alice", "other", kNow, bad_key},
      {"skew at the limit", &proxy, "bob", "sk", kNow - 900, ""},
      {"older than the skew", &proxy, "bob", "sk", kNow - 901, too_far},
      {"from the future", &proxy, "bob", "sk", kNow + 901, too_far},
      {"before 1970, as far as it goes", &proxy, "bob", "sk", std::numeric_limits<std::int64_t>::min(), too_far},
  };
  // The INT64_MIN case needs a skew check that does not simply subtract: kNow minus that value
  // does not fit in 64 bits, and signed overflow is undefined.
  for (const auto& c : cases) {
    msg::NewVisitorConn m;
    m.ProxyName = "alice.web";
    m.Timestamp = c.ts;
    // The key is made from the timestamp the message carries. The cases with a skewed time
    // therefore have a matching key, and only their age can refuse them: 900 s passes, 901 s does
    // not, in either direction.
    m.SignKey = auth::GetAuthKey(c.key_secret, c.ts);
    // An accepted connection gives an Error with empty text, which is why an empty `want` means
    // success.
    EXPECT_EQ(CheckVisitorConn(m, *c.proxy, c.user, kNow, std::chrono::seconds(900)).text(), c.want) << c.name;
  }
}

TEST(CheckVisitorConn, SignKeyOfAnotherSecondDoesNotMatch) {
  // The allowed list is empty and the visitor is the owner, so the user check passes and only the
  // key can decide.
  SecretProxyInfo proxy{"stcp", "sk", {}, "alice"};
  msg::NewVisitorConn m;
  m.ProxyName = "alice.web";
  m.Timestamp = kNow;
  m.SignKey = auth::GetAuthKey("sk", kNow - 1);  // a replayed key with a fresh timestamp
  // An Error is true when it holds a refusal. The timestamp is 0 s off, so the refusal comes from
  // the key made for kNow - 1.
  EXPECT_TRUE(CheckVisitorConn(m, proxy, "alice", kNow, std::chrono::seconds(900)));
  m.SignKey = auth::GetAuthKey("sk", kNow);
  EXPECT_FALSE(CheckVisitorConn(m, proxy, "alice", kNow, std::chrono::seconds(900)));
}

}  // namespace
}  // namespace brindlow::ryxs
