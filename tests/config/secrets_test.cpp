#include "config/v1/secrets.h"

#include <gtest/gtest.h>

namespace brindlow::config::v1 {
namespace {

TEST(ConfigSecrets, NamesThatCarrySecrets) {
  struct Case {
    std::string_view name;
    bool secret;
  } cases[] = {
      {"Authorization", true},   {"proxy-authorization", true}, {"X-Auth-Token", true}, {"Cookie", true},
      {"Set-Cookie", true},      {"client_secret", true},       {"X-Api-Key", true},    {"apikey", true},
      {"access_key", true},      {"PASSWORD", true},            {"db_pwd", true},       {"refresh_token", true},
      {"client_assertion", true}, {"session-id", true},         {"private_data", true},
      {"Accept", false},         {"X-Forwarded-For", false},    {"author", false},      {"region", false},
      {"monkey", false},         {"audience", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecretName(c.name), c.secret) << c.name;
}

TEST(ConfigSecrets, PasswordsInsideAddresses) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://joe:pa55@proxy.lan:3128/x@y", "http://joe:******@proxy.lan:3128/x@y"},
      {"socks5://u@h:1", "socks5://u@h:1"},  // no password
      {"http://h:1/p?a=b:c@d", "http://h:1/p?a=b:c@d"},
      {"not a url: x@y", "not a url: x@y"},
      {"", ""},
  };
  for (auto c : cases) {
    std::string url = c.url;
    MaskURLPassword(url);
    EXPECT_EQ(url, c.want) << c.url;
  }
}

}  // namespace
}  // namespace brindlow::config::v1
