// What a user proved by a run-time capability may claim on a node: proxy names
// under its own prefix and domains in its own zone, nothing of another account.
#include <gtest/gtest.h>

#include "ryxs/account_scope.h"

namespace brindlow::ryxs {
namespace {

// Table tests for CheckAccountProxyName and CheckAccountDomain, the two checks that tie a claim to
// the user who makes it. Each case calls a check directly, with no server running, and looks at
// the Error it returns: an empty one means the claim is allowed. Proxy names are matched by a
// case-sensitive prefix, domains without regard to case. Refusal texts are compared in full, so a
// change of wording in the checks needs the same change here.
TEST(AccountScope, ProxyNamesCarryTheUsersPrefix) {
  struct Case {
    std::string name;
    bool own;
  };
  // The dot is part of the prefix, so "bobby.web" is not bob's, and something must follow the dot,
  // so "bob." is refused too.
  const std::vector<Case> cases = {
      {"bob.web", true},      {"bob.a.b", true},     {"alice.web", false}, {"web", false},
      {"bob", false},         {"bob.", false},       {"bobby.web", false}, {"Bob.web", false},
      {".bob.web", false},    {"bo.web", false},
  };
  for (const auto& c : cases) {
    const Error err = CheckAccountProxyName("bob", c.name);
    EXPECT_EQ(err.ok(), c.own) << c.name << ": " << err.text();
  }
  EXPECT_EQ(CheckAccountProxyName("bob", "alice.web").text(),
            "proxy name [alice.web] refused: the proxy names of user [bob] begin with \"bob.\"");
}

TEST(AccountScope, DomainsMustLieInTheUsersOwnZone) {
  struct Case {
    std::string user;
    std::string host;
    std::string domain;
    std::string want;  // empty: the user's
  };
  const std::string bobs = "user [bob] may use only bob.localhost and the domains under it";
  // The zone is the user name, a dot and the host: "bob" on "Example.COM" holds bob.example.com. A
  // match has to fall on a label boundary, which is why xbob.localhost is refused, and a wildcard
  // passes when it lies below the zone, as *.bob.localhost does and *.localhost does not.
  const std::vector<Case> cases = {
      {"bob", "localhost", "bob.localhost", ""},
      {"bob", "localhost", "BOB.LocalHost", ""},
      {"bob", "localhost", "shop.bob.localhost", ""},
      {"bob", "localhost", "a.b.bob.localhost", ""},
      {"bob", "localhost", "*.bob.localhost", ""},
      {"bob", "Example.COM", "bob.example.com", ""},
      {"b-o_b2", "localhost", "b-o_b2.localhost", ""},
      {"bob", "localhost", "alice.localhost", "domain [alice.localhost] refused: " + bobs},
      {"bob", "localhost", "shop.alice.localhost", "domain [shop.alice.localhost] refused: " + bobs},
      {"bob", "localhost", "xbob.localhost", "domain [xbob.localhost] refused: " + bobs},
      {"bob", "localhost", "*.localhost", "domain [*.localhost] refused: " + bobs},
      {"bob", "localhost", "localhost", "domain [localhost] refused: " + bobs},
      {"bob", "localhost", "bob.localhost.example", "domain [bob.localhost.example] refused: " + bobs},
      {"bob", "localhost", "*", "domain [*] refused: " + bobs},
      // Names that are not one lower-case label would share a zone with another
      // account ("ops" holds team.ops.localhost, "bob" what "Bob" would hold).
      {"team.ops", "localhost", "team.ops.localhost",
       "domain [team.ops.localhost] refused: user [team.ops] has no domains (only a user named as one lower-case "
       "DNS label has)"},
      {"Bob", "localhost", "bob.localhost",
       "domain [bob.localhost] refused: user [Bob] has no domains (only a user named as one lower-case DNS label "
       "has)"},
      {"me@example", "localhost", "me@example.localhost",
       "domain [me@example.localhost] refused: user [me@example] has no domains (only a user named as one "
       "lower-case DNS label has)"},
      {"bob", "", "bob.example.com",
       "domain [bob.example.com] refused: this server gives users no domains (it has no subDomainHost)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckAccountDomain(c.user, c.host, c.domain).text(), c.want) << c.user << " " << c.domain;
  }
}

}  // namespace
}  // namespace brindlow::ryxs
